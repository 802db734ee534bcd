// The main page's script (index.html): everything starts in start/.
import { startMainPage } from './start';

startMainPage();

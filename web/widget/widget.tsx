// The widget window's page script.
import { startWidgetPage } from './start';

startWidgetPage();

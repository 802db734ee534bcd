// The card-settings popup's page script.
import { startCardSettingsPage } from './start';

startCardSettingsPage();

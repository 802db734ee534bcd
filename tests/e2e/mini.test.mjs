// Every page of the main window in the 420 px mini window, switched to by the mini-mode tab, light
// and dark, with data (support/every_page.mjs; the normal size is normal_size.test.mjs).
import { everyPageAt } from './support/every_page.mjs';

everyPageAt('mini');

// Every page of the main window at the normal size, light and dark, with data
// (support/every_page.mjs; the 420 px mini window is mini.test.mjs).
import { everyPageAt } from './support/every_page.mjs';

everyPageAt('normal');

// The widget pages' composition root: the runtime object, the read-only database opener, the app
// events and the window control, each made once here and handed to the page's component.
import { createDatabaseOpener, databasePath } from '../../data/db';
import { storeFileWord } from '../../data/storeFile';
import { createStorePort } from '../../data/store';
import { createAppEvents } from '../../data/widgetBridge';
import type { Runtime } from '../../runtime/runtime';
import { isDesktopPlatform, isWallpaperLayerPlatform } from '../../ui/platform';
import { screenWorkArea } from '../../ui/widgetPrefs';
import type { CardSettingsPorts } from '../CardSettings';
import type { WidgetViewPorts } from '../WidgetView';
import { createWidgetWindow } from '../widgetWindow';

/** What the card's page is handed. Its database access only reads (the window may not write). */
export function buildWidgetPorts(runtime: Runtime): WidgetViewPorts {
  const current = runtime.currentWindow();
  const store = createStorePort(runtime.invoke, runtime.events);
  // A read refused because mirv.db is another file now is heard like the native half's word.
  const fileWord = storeFileWord(runtime.events);
  const openDatabase = createDatabaseOpener(runtime.sql, runtime.paths, { onReplaced: () => fileWord.tell() });
  return {
    openDatabase,
    forgetDatabase: () => openDatabase.forget(),
    onStoreFileChange: (handler) => fileWord.onChange(handler),
    store: {
      status: async () => {
        try {
          return await store.status(await databasePath(runtime.paths));
        } catch {
          return store.status('');
        }
      },
      onChange: (handler) => store.onChange(handler),
    },
    events: createAppEvents(runtime.events),
    window: createWidgetWindow({
      invoke: runtime.invoke,
      window: { show: () => current.show(), hide: () => current.hide() },
      wallpaperPlatform: isWallpaperLayerPlatform,
      workArea: screenWorkArea,
    }),
    isDesktop: isDesktopPlatform,
    onAboveChanged: (handler) => current.onAboveChanged((e) => handler(e.payload)),
  };
}

/** What the card-settings popup is handed: its own window (hide, focus changes) and the screen. */
export function buildCardSettingsPorts(runtime: Runtime): CardSettingsPorts {
  const current = runtime.currentWindow();
  return {
    hide: () => current.hide(),
    onFocusChanged: (handler) => current.onFocusChanged((e) => handler(e.payload)),
    wallpaperPlatform: isWallpaperLayerPlatform,
    workArea: screenWorkArea,
  };
}

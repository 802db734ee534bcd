// The way out of a store another program wrote, on its failure screen: bytes the program cannot
// explain (it cannot tell whether the file is still its store), or a write of another program
// during its own checkpoint. The program has written nothing more; the one choice is to take the
// file at the place as it now is, after which the program's own log goes aside beside it under a
// name of its own and is listed above the window (已另存 … 知道了). The damaged store's ways out
// (a backup restored into a new store, an empty store) are not offered here: the file is not
// known to be damaged, and the native half restores only a damaged one.
import { useState } from 'preact/hooks';
import { readableErrorText } from '../../data/log';

export const ADOPT_LABEL = '采用现在的文件';
export const ADOPTING_LABEL = '正在采用…';
/** What taking the file as it now is does, said under the button. */
export const ADOPT_HINT =
  '采用后，岚 Mirv 把现在的文件原样当作它的数据库打开；它自己的日志文件（有它最近保存的改动）改名另存在数据库文件旁边，不会删除，另存的位置会列在窗口上方。';
export const ADOPT_FAILED_PREFIX = '没能采用现在的文件：';
/** What a failure says when the native half's own words are not the page's. */
const ADOPT_FAILED_FALLBACK = '没有改动任何文件，请稍后再试';

/** The id of the words under the button: what it does. */
const HINT_ID = 'store-adopt-hint';

export interface AdoptScreenProps {
  /**
   * Takes the file as it now is: answers once the native half has taken it (the page then comes
   * up on it, or says what stands in the way now); throws what refused it.
   */
  adopt(): Promise<void>;
}

/** The choice of the screen of a store another program wrote: take the file as it now is. */
export function AdoptScreen({ adopt }: AdoptScreenProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const take = async () => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      await adopt();
    } catch (e) {
      setError(ADOPT_FAILED_PREFIX + readableErrorText(e, ADOPT_FAILED_FALLBACK));
    }
    setBusy(false);
  };

  return (
    <div class="store-recovery store-adopt" aria-busy={busy ? 'true' : undefined}>
      {/* Busy, it stays focusable (aria-disabled): the focus is not dropped while the answer comes. */}
      <button
        type="button"
        class="empty__action"
        aria-describedby={HINT_ID}
        aria-disabled={busy ? 'true' : undefined}
        aria-busy={busy ? 'true' : undefined}
        onClick={() => void take()}
      >
        {busy ? ADOPTING_LABEL : ADOPT_LABEL}
      </button>
      <div class="store-adopt__hint" id={HINT_ID}>
        {ADOPT_HINT}
      </div>
      {error !== '' ? (
        <div class="store-recovery__error" role="alert">
          {error}
        </div>
      ) : null}
    </div>
  );
}

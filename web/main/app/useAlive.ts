// A ref that is true while the component is mounted; asynchronous work checks it before it
// stores anything.
import { useEffect, useRef, type MutableRef } from 'preact/hooks';

export function useAlive(): MutableRef<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// Window-wide shortcuts of the Lead Explorer; ignored while typing in a field.
import { useEffect, useRef } from 'react';
import { typingIn } from '@/components/ui/row-panel';

// Ctrl or Cmd with a letter runs its action and suppresses the key's default.
export function useShortcuts(actions: Record<string, () => void>) {
  const current = useRef(actions);
  current.current = actions;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || typingIn(event.target)) return;
      const action = current.current[event.key.toLowerCase()];
      if (!action) return;
      event.preventDefault();
      action();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

// The About tab's own update flow: check, download and install with progress, restart.
// Local to the tab: leaving it and coming back starts again at "idle".
import { useCallback, useEffect, useState } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import type { AvailableUpdate } from '@/types/records';

export type UpdateState = 'idle' | 'checking' | 'available' | 'upToDate' | 'downloading' | 'ready';

// Installation types whose program can replace itself.
export const SELF_UPDATING = ['appimage', 'macos', 'windows'];

// The back end rejects with its error text; anything else falls back to the generic text.
const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error ? error.message : typeof error === 'string' && error !== '' ? error : fallback;

export function useAppInfo() {
  const commands = useCommands();
  const [version, setVersion] = useState('...');
  const [installationType, setInstallationType] = useState('unknown');

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const v = await commands.getAppVersion();
        if (live) setVersion(v);
      } catch (error) {
        console.error('Failed to get app version:', error);
        if (live) setVersion('unknown');
      }
      try {
        const t = await commands.getInstallationType();
        if (live) setInstallationType(t);
      } catch (error) {
        console.error('Failed to detect installation type:', error);
      }
    })();
    return () => {
      live = false;
    };
  }, [commands]);

  return { version, installationType };
}

export function useUpdater() {
  const commands = useCommands();
  const [state, setState] = useState<UpdateState>('idle');
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const check = useCallback(async () => {
    setChecking(true);
    setState('checking');
    setError(null);
    try {
      const found = await commands.checkForUpdate();
      setUpdate(found);
      setState(found ? 'available' : 'upToDate');
    } catch (e) {
      console.error('Update check failed:', e);
      setError(messageOf(e, 'Failed to check for updates'));
      setState('idle');
    } finally {
      setChecking(false);
    }
  }, [commands]);

  const install = useCallback(async () => {
    if (!update) return;
    setState('downloading');
    setError(null);
    setDownloaded(0);
    setTotal(0);
    try {
      await commands.downloadAndInstallUpdate((event) => {
        if (event.event === 'Started') {
          if (event.data.contentLength) setTotal(event.data.contentLength);
        } else if (event.event === 'Progress') {
          setDownloaded((d) => d + event.data.chunkLength);
        } else {
          setState('ready');
        }
      });
      setState('ready');
    } catch (e) {
      console.error('Download failed:', e);
      setError(messageOf(e, 'Failed to download update'));
      setState('available');
    }
  }, [commands, update]);

  const restart = useCallback(() => {
    commands.restartProcess().catch((e) => console.error('Failed to restart:', e));
  }, [commands]);

  return { state, checking, update, downloaded, total, error, check, install, restart };
}

// Typed wrappers of the back end's commands and events: the only place that knows their
// names and argument keys. Screens call these, never the platform directly.
import { webPlatform, type Platform, type Unlisten } from './platform';

export type BackendStatus = {
  status: 'initializing' | 'ready' | 'failed';
  error: string | null;
};

export function createCommands(platform: Platform) {
  return {
    getBackendStatus: () => platform.invoke<BackendStatus>('get_backend_status', {}),
    // Restarts the whole process; the new process serves the page again.
    restartProcess: () => platform.invoke<null>('plugin:process|restart', {}),

    onBackendReady: (handler: () => void): Unlisten =>
      platform.listen<unknown>('backend-ready', () => handler()),
    // The handler gets the failure text, or null when the event carries none.
    onBackendInitFailed: (handler: (error: string | null) => void): Unlisten =>
      platform.listen<unknown>('backend-init-failed', (payload) =>
        handler(typeof payload === 'string' && payload !== '' ? payload : null),
      ),
  };
}

export type Commands = ReturnType<typeof createCommands>;

export const commands: Commands = createCommands(webPlatform);

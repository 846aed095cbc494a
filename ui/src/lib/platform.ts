// The bridge to the back end: the only module that knows how commands and events travel.
// Commands are `POST /ipc/{command}` with a JSON body; events arrive on one shared WebSocket
// at `/events`.

export type Unlisten = () => void;

export interface Platform {
  // Runs a back-end command. Resolves with its JSON result; rejects with the back end's
  // rejection value (usually a text), or with a text describing a transport failure.
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Calls `handler` with the decoded payload of every `event` until the returned function runs.
  listen<T>(event: string, handler: (payload: T) => void): Unlisten;
  // Calls `handler` each time the event stream opens (true) or ends (false); a stream that ended
  // is opened again. A platform without one never calls it.
  watchStream?(handler: (open: boolean) => void): Unlisten;
  // Every command from now on carries `value` (what the page shows, which the back end holds
  // the command to), until the next scope; null: none.
  scope(value: string | null): void;
}

// The scope travels in a request field beside the arguments.
const SCOPE_FIELD = 'X-Kestrelvane-Scope';
let currentScope: string | null = null;

async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let response: Response;
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (currentScope !== null) headers[SCOPE_FIELD] = currentScope;
  try {
    response = await fetch(`/ipc/${command}`, {
      method: 'POST',
      headers,
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
  } catch (error) {
    throw `Cannot reach the back end: ${error instanceof Error ? error.message : String(error)}`;
  }
  const text = await response.text();
  if (response.ok) return (text === '' ? null : JSON.parse(text)) as T;
  if (response.status === 400) throw decode(text);
  throw `The back end answered ${response.status}${text ? `: ${text}` : ''}`;
}

function decode(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// One WebSocket at `/events` serves every listener: unlike a stream on HTTP/1.1 it takes none of
// the few connections a browser opens to one host, so any number of tabs can each hold one. It
// opens with the first listener or watcher and closes with the last; one that ended is opened
// again after REOPEN_MS. Each message is an event's name, a line break and its JSON text.
const REOPEN_MS = 1_000;
const listeners = new Map<string, Set<(data: string) => void>>();
const watchers = new Set<(open: boolean) => void>();
let source: WebSocket | null = null;
let reopen: ReturnType<typeof setTimeout> | undefined;

function relay(message: MessageEvent) {
  if (typeof message.data !== 'string') return;
  const cut = message.data.indexOf('\n');
  if (cut < 0) return;
  const data = message.data.slice(cut + 1);
  listeners.get(message.data.slice(0, cut))?.forEach((handler) => handler(data));
}

function openSource() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const current = new WebSocket(`${scheme}//${location.host}/events`);
  source = current;
  current.addEventListener('message', relay);
  current.addEventListener('open', () => watchers.forEach((watch) => watch(true)));
  current.addEventListener('close', () => {
    if (source !== current) return;
    watchers.forEach((watch) => watch(false));
    clearTimeout(reopen);
    reopen = setTimeout(() => source === current && openSource(), REOPEN_MS);
  });
}

function closeIfUnused() {
  let count = watchers.size;
  for (const set of listeners.values()) count += set.size;
  if (count > 0 || !source) return;
  clearTimeout(reopen);
  const current = source;
  source = null;
  current.close();
}

function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const onMessage = (data: string) => handler(decode(data) as T);
  set.add(onMessage);
  if (!source) openSource();
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    set.delete(onMessage);
    closeIfUnused();
  };
}

function watchStream(handler: (open: boolean) => void): Unlisten {
  const watch = (open: boolean) => handler(open);
  watchers.add(watch);
  if (!source) openSource();
  return () => {
    if (!watchers.delete(watch)) return;
    closeIfUnused();
  };
}

export const webPlatform: Platform = {
  invoke,
  listen,
  watchStream,
  scope: (value) => {
    currentScope = value;
  },
};

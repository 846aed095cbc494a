// The bridge to the back end: the only module that knows how commands and events travel.
// Commands are `POST /ipc/{command}` with a JSON body; events arrive on one shared
// server-sent-event stream at `/events`.

export type Unlisten = () => void;

export interface Platform {
  // Runs a back-end command. Resolves with its JSON result; rejects with the back end's
  // rejection value (usually a text), or with a text describing a transport failure.
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Calls `handler` with the decoded payload of every `event` until the returned function runs.
  listen<T>(event: string, handler: (payload: T) => void): Unlisten;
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

// One EventSource serves every listener; it opens with the first and closes with the last.
let source: EventSource | null = null;
let listenerCount = 0;

function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  if (!source) source = new EventSource('/events');
  const current = source;
  const onMessage = (message: MessageEvent<string>) => handler(decode(message.data) as T);
  current.addEventListener(event, onMessage);
  listenerCount += 1;
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    current.removeEventListener(event, onMessage);
    listenerCount -= 1;
    if (listenerCount === 0 && source === current) {
      current.close();
      source = null;
    }
  };
}

export const webPlatform: Platform = {
  invoke,
  listen,
  scope: (value) => {
    currentScope = value;
  },
};

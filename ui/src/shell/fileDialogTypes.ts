// A file dialog the back end asks the page to show when no desktop window runs ("dialog:request").
export type FileDialogFilter = { name: string; extensions: string[] };

export type FileDialogRequest = {
  id: number;
  kind: 'save' | 'open';
  options: { title: string; defaultPath: string; filters: FileDialogFilter[] };
  // The user's Documents folder, or the home folder when there is none.
  defaultFolder: string;
  // The request's one-time token, sent back with its answer; absent when the host sends none.
  nonce?: string;
};

// A payload that has the request's shape, else null.
export function asFileDialogRequest(payload: unknown): FileDialogRequest | null {
  const p = payload as Partial<FileDialogRequest> | null;
  if (!p || typeof p.id !== 'number' || (p.kind !== 'save' && p.kind !== 'open')) return null;
  const o = (p.options ?? {}) as Partial<FileDialogRequest['options']>;
  return {
    id: p.id,
    kind: p.kind,
    options: {
      title: typeof o.title === 'string' ? o.title : '',
      defaultPath: typeof o.defaultPath === 'string' ? o.defaultPath : '',
      filters: Array.isArray(o.filters) ? o.filters : [],
    },
    defaultFolder: typeof p.defaultFolder === 'string' ? p.defaultFolder : '/',
    ...(typeof p.nonce === 'string' ? { nonce: p.nonce } : {}),
  };
}

// The page's side of the back end's file dialogs: the request being shown (the newest one; every
// page shows it and the first answer wins), the typed path, and the answer. The back end checks
// the path; its refusal text stays in the dialog until the path is changed, and an existing
// file is replaced only after the user confirms it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import type { FileDialogRequest } from './fileDialogTypes';

// The default path in the default folder; an absolute default path stands as it is.
export function initialPath(request: FileDialogRequest): string {
  const name = request.options.defaultPath;
  if (name.startsWith('/')) return name;
  const folder = request.defaultFolder.endsWith('/') ? request.defaultFolder : `${request.defaultFolder}/`;
  return `${folder}${name}`;
}

export function useFileDialogs() {
  const commands = useCommands();
  const [request, setRequest] = useState<FileDialogRequest | null>(null);
  const [path, setPathText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [answering, setAnswering] = useState(false);
  // The typed file exists; the next answer replaces it.
  const [confirmReplace, setConfirmReplace] = useState(false);
  const shownId = useRef(0);

  const show = useCallback((next: FileDialogRequest) => {
    if (next.id <= shownId.current) return;
    shownId.current = next.id;
    setRequest(next);
    setPathText(initialPath(next));
    setError(null);
    setAnswering(false);
    setConfirmReplace(false);
  }, []);

  useEffect(() => {
    let live = true;
    const offRequest = commands.onFileDialogRequest(show);
    const offClosed = commands.onFileDialogClosed((id) => setRequest((current) => (current?.id === id ? null : current)));
    // A request sent before this page listened.
    commands.getPendingFileDialog().then(
      (pending) => live && pending && show(pending),
      (e) => console.debug('No pending file dialog:', e),
    );
    return () => {
      live = false;
      offRequest();
      offClosed();
    };
  }, [commands, show]);

  const setPath = (text: string) => {
    setPathText(text);
    setError(null);
    setConfirmReplace(false);
  };

  const submit = async () => {
    if (!request || answering) return;
    setAnswering(true);
    try {
      const outcome = await commands.answerFileDialog(request, path, confirmReplace);
      if (outcome === 'exists') setConfirmReplace(true);
      else setRequest((current) => (current?.id === request.id ? null : current));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setAnswering(false);
    }
  };

  const cancel = () => {
    if (!request) return;
    setRequest(null);
    commands.answerFileDialog(request, null).catch((e) => console.error('Failed to cancel the file dialog:', e));
  };

  // Back from the replace question to the path.
  const keepEditing = () => setConfirmReplace(false);

  return { request, path, setPath, error, answering, confirmReplace, keepEditing, submit, cancel };
}

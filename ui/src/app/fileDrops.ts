// Files dragged over the page outside a drop zone must not make the browser open them in place
// of the application; text drags keep their default.
const carriesFiles = (event: DragEvent) => event.dataTransfer?.types.includes('Files') === true;

export function installFileDropGuard(target: Window = window): () => void {
  const refuse = (event: DragEvent) => {
    if (carriesFiles(event)) event.preventDefault();
  };
  target.addEventListener('dragover', refuse);
  target.addEventListener('drop', refuse);
  return () => {
    target.removeEventListener('dragover', refuse);
    target.removeEventListener('drop', refuse);
  };
}

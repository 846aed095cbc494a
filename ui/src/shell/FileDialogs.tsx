// The save and open dialogs the page shows for the back end when no desktop window runs: the
// dialog's title, a path on this computer (prefilled with the default folder and name), and
// "Cancel" and "Save" / "Open"; replacing an existing file asks first. Mounted once for the
// whole application.
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import type { FileDialogFilter } from './fileDialogTypes';
import { useFileDialogs } from './useFileDialogs';

function filterText(filters: FileDialogFilter[]): string {
  return filters.map((f) => `${f.name} (${f.extensions.map((e) => (e === '*' ? '*' : `*.${e}`)).join(', ')})`).join('; ');
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

export function FileDialogs() {
  const { request, path, setPath, error, answering, confirmReplace, keepEditing, submit, cancel } = useFileDialogs();
  if (!request) return null;
  const saving = request.kind === 'save';
  const title = request.options.title || (saving ? 'Save File' : 'Open File');
  const filters = filterText(request.options.filters);
  return (
    <Dialog open onOpenChange={(open) => !open && cancel()}>
      <DialogContent data-testid="file-dialog" className="sm:max-w-xl">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>
            {saving ? 'The full path of the file to write on this computer.' : 'The full path of a file on this computer.'}
          </DialogDescription>
        </DialogHeader>
        <form
          className="grid gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <Label htmlFor="file-dialog-path">Path</Label>
          <Input
            id="file-dialog-path"
            data-testid="file-dialog-path"
            value={path}
            autoFocus
            spellCheck={false}
            aria-invalid={error ? true : undefined}
            onChange={(e) => setPath(e.target.value)}
          />
          {filters && <p className="text-xs text-muted-foreground">{filters}</p>}
          {error && (
            <p role="alert" className="text-sm text-destructive">
              {error}
            </p>
          )}
          {confirmReplace ? (
            <>
              <p role="alert" className="text-sm">
                A file named “{baseName(path)}” already exists. Do you want to replace it?
              </p>
              <DialogFooter className="mt-2">
                <Button variant="outline" onClick={keepEditing}>
                  Cancel
                </Button>
                <Button type="submit" variant="destructive" busy={answering}>
                  Replace
                </Button>
              </DialogFooter>
            </>
          ) : (
            <DialogFooter className="mt-2">
              <Button variant="outline" onClick={cancel}>
                Cancel
              </Button>
              <Button type="submit" busy={answering}>
                {saving ? 'Save' : 'Open'}
              </Button>
            </DialogFooter>
          )}
        </form>
      </DialogContent>
    </Dialog>
  );
}

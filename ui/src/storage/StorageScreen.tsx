// The Cloud Storage screen: a file browser over the organisation's storage area, with upload by
// file picker or drop (whole folders included), folders, rename, delete and download links; the
// enable card while storage is off.
import {
  CircleAlertIcon,
  CloudIcon,
  CloudUploadIcon,
  DownloadIcon,
  FolderIcon,
  FolderPlusIcon,
  Loader2Icon,
  RefreshCwIcon,
  UploadIcon,
} from 'lucide-react';
import { useEffect, useRef, useState, type DragEvent } from 'react';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from '@/components/ui/dialog';
import { rowFocusRing } from '@/components/ui/focus-ring';
import { Input } from '@/components/ui/input';
import { ProgressBar } from '@/components/ui/progress-bar';
import { Skeleton } from '@/components/ui/skeleton';
import { TooltipProvider } from '@/components/ui/tooltip';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { plural } from '@/lib/format';
import { cn } from '@/lib/utils';
import { useAppStore } from '@/store/appStore';
import {
  childPath,
  contentTypeForName,
  sortEntries,
  type StorageEntry,
} from './files';
import { StorageBreadcrumb, StorageFileRow } from './FileRow';
import {
  tooLargeText,
  useEnableStorage,
  useFolderActions,
  useStorageFiles,
  useStorageStatus,
  useUploads,
  type UploadJob,
} from './useStorage';

export function StorageEnableCard() {
  const enable = useEnableStorage();
  return (
    <div className="flex h-full items-center justify-center p-6">
      <Card className="max-w-md text-center">
        <CardContent className="flex flex-col items-center gap-4 pt-6">
          <CloudIcon className="size-16 text-primary" />
          <h2 className="text-2xl font-bold">Cloud Storage</h2>
          <p className="text-muted-foreground">
            Store your exports and documents securely in the cloud. Enable storage to get started.
          </p>
          <Button size="lg" busy={enable.isPending} onClick={() => enable.mutate()}>
            {enable.isPending ? <Loader2Icon className="animate-spin" /> : <CloudIcon />}
            {enable.isPending ? 'Enabling...' : 'Enable Cloud Storage'}
          </Button>
          {enable.isError && (
            <p role="alert" className="text-sm text-destructive">
              Failed to enable storage. Please try again.
            </p>
          )}
        </CardContent>
      </Card>
    </div>
  );
}

// The files below a dropped folder entry, each with its path relative to the drop.
async function readDroppedEntry(entry: FileSystemEntry, relative: string): Promise<{ file: File; relative: string }[]> {
  if (entry.isFile) {
    const file = await new Promise<File>((resolve, reject) => (entry as FileSystemFileEntry).file(resolve, reject));
    return [{ file, relative }];
  }
  if (!entry.isDirectory) return [];
  const reader = (entry as FileSystemDirectoryEntry).createReader();
  const children: FileSystemEntry[] = [];
  try {
    for (;;) {
      const batch = await new Promise<FileSystemEntry[]>((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      children.push(...batch);
    }
  } catch (error) {
    console.error(`Error reading directory ${entry.fullPath}:`, error);
    return [];
  }
  const out: { file: File; relative: string }[] = [];
  for (const child of children) out.push(...(await readDroppedEntry(child, `${relative}/${child.name}`)));
  return out;
}

const fileJob = (path: string, name: string, contentType: string, file: File): UploadJob => ({
  path,
  name,
  contentType,
  size: file.size,
  read: async () => new Uint8Array(await file.arrayBuffer()),
});

function NameDialog(props: {
  open: boolean;
  title: string;
  description: string;
  placeholder: string;
  action: string;
  running: string;
  pending: boolean;
  error?: string | null;
  value: string;
  onChange: (v: string) => void;
  onSubmit: () => Promise<unknown>;
  onClose: () => void;
  focusAfterClose?: () => HTMLElement | null;
}) {
  // Set from the first Enter or click until its call ends, so a second one sends nothing.
  const sending = useRef(false);
  const submit = () => {
    if (sending.current || props.value.trim() === '' || props.pending) return;
    sending.current = true;
    void props.onSubmit().finally(() => (sending.current = false));
  };
  return (
    <Dialog open={props.open} onOpenChange={(open) => !open && props.onClose()}>
      <DialogContent focusAfterClose={props.focusAfterClose}>
        <DialogHeader>
          <DialogTitle>{props.title}</DialogTitle>
          <DialogDescription>{props.description}</DialogDescription>
        </DialogHeader>
        <Input
          autoFocus
          placeholder={props.placeholder}
          value={props.value}
          onChange={(e) => props.onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            submit();
          }}
        />
        {props.error && (
          <p role="alert" className="text-sm text-destructive">
            {props.error}
          </p>
        )}
        <DialogFooter>
          <Button variant="outline" onClick={props.onClose}>
            Cancel
          </Button>
          <Button disabled={props.value.trim() === ''} busy={props.pending} onClick={submit}>
            {props.pending && <Loader2Icon className="animate-spin" />}
            {props.pending ? props.running : props.action}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function FileBrowser() {
  const api = useCommands();
  const userId = useAppStore((s) => s.user?.id);
  const [path, setPath] = useState('/');
  const files = useStorageFiles(path, true);
  const { createFolder, rename, remove } = useFolderActions(path);
  const uploads = useUploads();
  const [dragOver, setDragOver] = useState(false);
  const [newFolder, setNewFolder] = useState<{ open: boolean; name: string }>({ open: false, name: '' });
  const [renaming, setRenaming] = useState<{ entry: StorageEntry; name: string } | null>(null);
  const [deleting, setDeleting] = useState<StorageEntry | null>(null);
  const [opening, setOpening] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // The path of the row that takes the focus once a rename or delete dialog closes on success.
  const landing = useRef<string | null>(null);
  const openingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (openingTimer.current && clearTimeout(openingTimer.current)), []);

  const entries = sortEntries(files.data ?? []);
  // The row of `landing` (a folder row takes the focus itself, a file row through its menu
  // button), else the list: the row that opened the dialog is gone after a rename or delete.
  const focusAfterChange = () => {
    const rows = list.current?.querySelectorAll<HTMLElement>('[data-testid=storage-row]') ?? [];
    const row = [...rows].find((r) => landing.current !== null && r.dataset.path === landing.current);
    return (row && (row.tabIndex >= 0 ? row : row.querySelector<HTMLElement>('button'))) ?? list.current;
  };
  // Opening a folder replaces the row that had the focus; the list keeps it instead.
  const openFolder = (next: string) => {
    if (list.current?.contains(document.activeElement)) list.current.focus({ preventScroll: true });
    setPath(next);
  };
  const closeDelete = () => {
    remove.reset();
    setDeleting(null);
  };

  const download = async (entry: StorageEntry) => {
    if (openingTimer.current) clearTimeout(openingTimer.current);
    setOpening(entry.name);
    try {
      const url = await api.storageGetDownloadUrl(entry.path);
      await api.openUrl(url);
    } catch (error) {
      console.error('Download failed:', error);
    } finally {
      openingTimer.current = setTimeout(() => setOpening(null), 1500);
    }
  };

  const pick = (list: FileList | null) => {
    if (!list || list.length === 0) return;
    const folder = path;
    const jobs: UploadJob[] = Array.from(list).map((file) =>
      fileJob(childPath(folder, file.name), file.name, file.type || 'application/octet-stream', file),
    );
    void uploads.run(folder, jobs).finally(() => {
      if (input.current) input.current.value = '';
    });
  };

  const drop = async (event: DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    const folder = path;
    const dropped = Array.from(event.dataTransfer.items ?? [])
      .filter((item) => item.kind === 'file')
      .map((item) => ({ entry: item.webkitGetAsEntry?.() ?? null, file: item.getAsFile() }));
    if (dropped.length === 0) return;
    const reservation = uploads.reserve();
    const jobs: UploadJob[] = [];
    for (const { entry, file } of dropped) {
      try {
        if (entry?.isDirectory) {
          for (const found of await readDroppedEntry(entry, entry.name))
            jobs.push(fileJob(childPath(folder, found.relative), found.relative, contentTypeForName(found.relative), found.file));
        } else if (file) {
          const base = file.name.split(/[/\\]/).pop() || 'file';
          jobs.push(fileJob(childPath(folder, base), base, contentTypeForName(base), file));
        }
      } catch (error) {
        console.error(`Error processing ${entry?.fullPath ?? file?.name}:`, error);
      }
    }
    if (jobs.length === 0) {
      uploads.release();
      return;
    }
    await uploads.run(folder, jobs, reservation);
  };

  const done = uploads.items.filter((i) => i.progress === 'done').length;
  const failed = uploads.items.filter((i) => i.progress === 'error').length;

  return (
    <div
      className={cn('relative flex min-h-full flex-col gap-6 p-6', dragOver && 'bg-primary/5')}
      onDragEnter={(e) => {
        e.preventDefault();
        setDragOver(true);
      }}
      onDragOver={(e) => {
        e.preventDefault();
        setDragOver(true);
      }}
      onDragLeave={(e) => {
        if (e.currentTarget === e.target) setDragOver(false);
      }}
      onDrop={(e) => void drop(e)}
    >
      {dragOver && (
        <div className="pointer-events-none absolute inset-2 z-10 flex flex-col items-center justify-center rounded-xl border-2 border-dashed border-primary bg-background/70 backdrop-blur-sm">
          <CloudUploadIcon className="size-12 animate-bounce text-primary" />
          <p className="text-lg font-semibold">Drop files to upload</p>
          <p className="text-sm text-muted-foreground">Files will be added to: {path === '/' ? 'Root' : path}</p>
        </div>
      )}
      {uploads.items.length > 0 && (
        <Card data-testid="upload-panel">
          <CardContent className="space-y-2">
            <div className="flex items-center gap-2 text-sm">
              <Loader2Icon className="size-4 animate-spin" />
              <span>
                Uploading {done} of {plural(uploads.items.length, 'file')}
              </span>
              {failed > 0 && (
                <span className="ml-auto flex items-center gap-1 text-destructive">
                  <CircleAlertIcon className="size-4" />
                  {failed} failed
                </span>
              )}
            </div>
            <ProgressBar
              label="Files uploaded"
              value={done}
              max={uploads.items.length}
              valueText={`${done} of ${plural(uploads.items.length, 'file')} uploaded`}
              className="rounded"
              fillClassName="bg-primary"
            />
            {uploads.current && <p className="truncate text-xs text-muted-foreground">Currently uploading: {uploads.current}</p>}
          </CardContent>
        </Card>
      )}
      {uploads.tooLarge.length > 0 && (
        <div role="alert" className="flex items-start gap-2 rounded-lg border border-destructive/50 p-3 text-sm text-destructive">
          <CircleAlertIcon className="size-4 shrink-0" />
          <span className="min-w-0 flex-1 break-words">{tooLargeText(uploads.tooLarge)}</span>
          <Button variant="ghost" size="sm" onClick={uploads.dismissTooLarge}>
            Dismiss
          </Button>
        </div>
      )}
      <div className="flex flex-wrap items-center justify-between gap-4">
        <div>
          <h1 className="text-3xl font-bold tracking-tight">Cloud Storage</h1>
          <p className="text-muted-foreground">Manage your files and exports in the cloud</p>
        </div>
        <div className="flex gap-2">
          <Button variant="outline" busy={files.isFetching || uploads.uploading} onClick={() => void files.refetch()}>
            <RefreshCwIcon className={cn(files.isFetching && 'animate-spin')} />
            {files.isFetching ? 'Refreshing...' : 'Refresh'}
          </Button>
          <Button variant="outline" busy={uploads.uploading} onClick={() => setNewFolder({ open: true, name: '' })}>
            <FolderPlusIcon />
            New Folder
          </Button>
          <Button busy={uploads.uploading} onClick={() => input.current?.click()}>
            <UploadIcon />
            Upload
          </Button>
          <input id="file-upload" ref={input} type="file" multiple hidden onChange={(e) => pick(e.target.files)} />
        </div>
      </div>
      <Card>
        <CardHeader>
          <CardTitle>Current Location</CardTitle>
        </CardHeader>
        <CardContent>
          <StorageBreadcrumb path={path} userId={userId} onOpen={setPath} />
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <FolderIcon className="size-5" />
            Files
          </CardTitle>
          <CardDescription>
            {files.isError ? 'Could not be read' : files.isLoading ? 'Loading...' : plural(entries.length, 'item')}
          </CardDescription>
        </CardHeader>
        <CardContent ref={list} tabIndex={-1} role="group" aria-label="Files" className={cn('space-y-2', rowFocusRing)}>
          {opening && (
            <div className="flex items-center gap-2 rounded-lg bg-blue-50 p-3 text-sm text-blue-900 dark:bg-blue-950/40 dark:text-blue-200">
              <DownloadIcon className="size-4 animate-bounce" />
              <span>
                Opening <strong>{opening}</strong> in your browser...
              </span>
            </div>
          )}
          {files.isLoading ? (
            Array.from({ length: 5 }, (_, i) => <Skeleton key={i} className="h-14 w-full" />)
          ) : files.isError ? (
            // A listing that failed says so; it is never shown as an empty folder.
            <div
              role="alert"
              data-testid="storage-list-error"
              className="flex flex-col items-center gap-2 rounded-lg border border-destructive/50 p-10 text-center"
            >
              <CircleAlertIcon className="size-10 text-destructive" />
              <p className="font-medium">This folder could not be read</p>
              <p className="max-w-full text-sm break-words text-muted-foreground">{errorText(files.error)}</p>
              <Button variant="outline" className="mt-2" busy={files.isFetching} onClick={() => void files.refetch()}>
                <RefreshCwIcon className={cn(files.isFetching && 'animate-spin')} />
                {files.isFetching ? 'Retrying...' : 'Retry'}
              </Button>
            </div>
          ) : entries.length === 0 ? (
            <div className="flex flex-col items-center gap-2 rounded-lg border-2 border-dashed p-10 text-center">
              <CloudUploadIcon className="size-10 text-muted-foreground/50" />
              <p className="font-medium">This folder is empty</p>
              <p className="text-sm text-muted-foreground">Drag & drop files here or click Upload to get started</p>
            </div>
          ) : (
            <TooltipProvider>
              {entries.map((entry) => (
                <StorageFileRow
                  key={entry.path}
                  entry={entry}
                  currentPath={path}
                  userId={userId}
                  onOpen={openFolder}
                  onDownload={(e) => void download(e)}
                  onRename={(e) => setRenaming({ entry: e, name: e.name })}
                  onDelete={(e) => {
                    remove.reset();
                    setDeleting(e);
                  }}
                />
              ))}
            </TooltipProvider>
          )}
        </CardContent>
      </Card>

      <NameDialog
        open={newFolder.open}
        title="Create New Folder"
        description="Enter a name for the new folder"
        placeholder="Folder name"
        action="Create"
        running="Creating..."
        pending={createFolder.isPending}
        error={createFolder.isError ? errorText(createFolder.error) : null}
        value={newFolder.name}
        onChange={(name) => setNewFolder({ open: true, name })}
        onSubmit={() =>
          createFolder
            .mutateAsync(newFolder.name.trim())
            .then(() => setNewFolder({ open: false, name: '' }))
            .catch((error) => console.error('Failed to create folder:', error))
        }
        onClose={() => {
          createFolder.reset();
          setNewFolder({ open: false, name: '' });
        }}
      />
      <NameDialog
        open={renaming !== null}
        title="Rename"
        description={`Enter a new name for "${renaming?.entry.name ?? ''}"`}
        placeholder="New name"
        action="Rename"
        running="Renaming..."
        pending={rename.isPending}
        error={rename.isError ? errorText(rename.error) : null}
        value={renaming?.name ?? ''}
        onChange={(name) => renaming && setRenaming({ ...renaming, name })}
        onSubmit={async () => {
          if (!renaming) return;
          const name = renaming.name.trim();
          await rename
            .mutateAsync({ entry: renaming.entry, name })
            .then(() => {
              landing.current = childPath(path, name);
              setRenaming(null);
            })
            .catch((error) => console.error('Failed to rename:', error));
        }}
        focusAfterClose={focusAfterChange}
        onClose={() => {
          rename.reset();
          setRenaming(null);
        }}
      />
      <Dialog open={deleting !== null} onOpenChange={(open) => !open && closeDelete()}>
        <DialogContent focusAfterClose={focusAfterChange}>
          <DialogHeader>
            <DialogTitle>Delete {deleting?.type === 'folder' ? 'Folder' : 'File'}</DialogTitle>
            <DialogDescription>Are you sure you want to delete "{deleting?.name}"?</DialogDescription>
          </DialogHeader>
          {deleting?.type === 'folder' && (
            <p className="text-sm text-destructive">This will delete all files and folders inside it.</p>
          )}
          {remove.isError && (
            <p role="alert" className="text-sm break-words text-destructive">
              {errorText(remove.error)}
            </p>
          )}
          <DialogFooter>
            <Button variant="outline" onClick={closeDelete}>
              Cancel
            </Button>
            <Button
              variant="destructive"
              busy={remove.isPending}
              onClick={() =>
                deleting &&
                remove.mutate(deleting, {
                  onSuccess: () => {
                    landing.current = null;
                    setDeleting(null);
                  },
                  onError: (error) => console.error('Failed to delete:', error),
                })
              }
            >
              {remove.isPending && <Loader2Icon className="animate-spin" />}
              {remove.isPending ? 'Deleting...' : 'Delete'}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}

export function StorageScreen() {
  const status = useStorageStatus();
  if (status.isLoading)
    return (
      <div className="space-y-4 p-6" data-testid="storage-loading">
        <Skeleton className="h-10 w-1/3" />
        <div className="flex gap-4">
          <Skeleton className="h-10 w-24" />
          <Skeleton className="h-10 flex-1" />
        </div>
        <Skeleton className="h-64 w-full" />
      </div>
    );
  if (status.data?.enabled !== true) return <StorageEnableCard />;
  return <FileBrowser />;
}

// One entry of the file browser (icon, name, size, date and its menu) and the breadcrumb above
// the list.
import {
  ChevronRightIcon,
  DownloadIcon,
  EllipsisVerticalIcon,
  FileIcon,
  FileSpreadsheetIcon,
  FileTextIcon,
  FolderIcon,
  HouseIcon,
  LockIcon,
  LockOpenIcon,
  PencilIcon,
  SettingsIcon,
  Trash2Icon,
  UserIcon,
} from 'lucide-react';
import type { ReactNode } from 'react';
import { Button } from '@/components/ui/button';
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from '@/components/ui/dropdown-menu';
import { rowFocusRing } from '@/components/ui/focus-ring';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { cn } from '@/lib/utils';
import {
  breadcrumb,
  canChange,
  extensionOf,
  formatFileDate,
  formatFileSize,
  isOtherUsersFolder,
  type StorageEntry,
} from './files';

function FolderGlyph({ color, badge }: { color: string; badge?: ReactNode }) {
  return (
    <span className="relative inline-flex">
      <FolderIcon className={cn('size-5', color)} />
      {badge && <span className="absolute -right-1 -bottom-1 rounded-full bg-background p-px">{badge}</span>}
    </span>
  );
}

// Each icon stands out 3:1 or more from the row, hovered or not, in both themes.
function entryIcon(entry: StorageEntry, currentPath: string, userId: string | undefined): [ReactNode, string] {
  if (entry.type === 'file') {
    const ext = extensionOf(entry.name);
    if (ext === 'csv') return [<FileSpreadsheetIcon className="size-5 text-green-600" />, ''];
    if (ext === 'txt' || ext === 'md') return [<FileTextIcon className="size-5 text-gray-500" />, ''];
    if (ext === 'pdf') return [<FileIcon className="size-5 text-red-600" />, ''];
    if (ext === 'json') return [<FileTextIcon className="size-5 text-yellow-700 dark:text-yellow-500" />, ''];
    return [<FileIcon className="size-5 text-muted-foreground" />, ''];
  }
  if (entry.is_personal_folder)
    return [
      <FolderGlyph color="text-purple-600 dark:text-purple-400" badge={<UserIcon className="size-3 text-purple-600 dark:text-purple-400" />} />,
      'Your personal folder - only you can access this',
    ];
  if (isOtherUsersFolder(entry, currentPath, userId))
    return [
      <FolderGlyph color="text-amber-600" badge={<LockIcon className="size-3 text-amber-600" />} />,
      'Private user folder - only the owner can access this',
    ];
  if (entry.is_default_folder && entry.name === 'users')
    return [
      <FolderGlyph color="text-blue-600 dark:text-blue-400" badge={<LockOpenIcon className="size-3 text-emerald-600 dark:text-emerald-400" />} />,
      'Admin-only folder - unlocked for you',
    ];
  if (entry.is_default_folder)
    return [
      <FolderGlyph color="text-blue-600 dark:text-blue-400" badge={<SettingsIcon className="size-3 text-blue-600 dark:text-blue-400" />} />,
      'System folder - shared across your team',
    ];
  return [<FolderGlyph color="text-yellow-700 dark:text-yellow-500" />, 'Folder'];
}

type RowProps = {
  entry: StorageEntry;
  currentPath: string;
  userId: string | undefined;
  onOpen: (path: string) => void;
  onDownload: (entry: StorageEntry) => void;
  onRename: (entry: StorageEntry) => void;
  onDelete: (entry: StorageEntry) => void;
};

export function StorageFileRow({ entry, currentPath, userId, onOpen, onDownload, onRename, onDelete }: RowProps) {
  const folder = entry.type === 'folder';
  const [icon, tip] = entryIcon(entry, currentPath, userId);
  const changeable = canChange(entry, currentPath, userId);
  return (
    <div
      data-testid="storage-row"
      data-path={entry.path}
      className={cn('flex items-center gap-3 rounded-lg border p-3 hover:bg-accent/50', folder && ['cursor-pointer', rowFocusRing])}
      tabIndex={folder ? 0 : undefined}
      onClick={() => folder && onOpen(entry.path)}
      onKeyDown={(e) => {
        if (!folder || e.key !== 'Enter' || e.target !== e.currentTarget) return;
        e.preventDefault();
        onOpen(entry.path);
      }}
    >
      {tip ? (
        <Tooltip delayDuration={300}>
          <TooltipTrigger asChild>
            <span>{icon}</span>
          </TooltipTrigger>
          <TooltipContent>{tip}</TooltipContent>
        </Tooltip>
      ) : (
        icon
      )}
      <div className="min-w-0 flex-1">
        <div className="truncate font-medium" data-testid="storage-row-name" title={entry.name}>
          {entry.name}
        </div>
        {!folder && (
          <div className="text-xs text-muted-foreground">
            {formatFileSize(entry.size)} • {formatFileDate(entry.modified_at)}
          </div>
        )}
      </div>
      {folder && !changeable ? (
        // Nothing to offer: no menu button, only its room.
        <span className="size-8 shrink-0" aria-hidden="true" />
      ) : (
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="ghost" size="icon-sm" aria-label={`Actions for ${entry.name}`} onClick={(e) => e.stopPropagation()}>
              <EllipsisVerticalIcon />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end" onClick={(e) => e.stopPropagation()}>
            {!folder && (
              <>
                <DropdownMenuItem onSelect={() => onDownload(entry)}>
                  <DownloadIcon />
                  Download
                </DropdownMenuItem>
                {changeable && <DropdownMenuSeparator />}
              </>
            )}
            {/* The store renames single objects only, so folders are not offered Rename. */}
            {changeable && !folder && (
              <DropdownMenuItem onSelect={() => onRename(entry)}>
                <PencilIcon />
                Rename
              </DropdownMenuItem>
            )}
            {changeable && (
              <DropdownMenuItem variant="destructive" onSelect={() => onDelete(entry)}>
                <Trash2Icon />
                Delete
              </DropdownMenuItem>
            )}
          </DropdownMenuContent>
        </DropdownMenu>
      )}
    </div>
  );
}

export function StorageBreadcrumb({ path, userId, onOpen }: { path: string; userId: string | undefined; onOpen: (p: string) => void }) {
  return (
    <div className="flex items-center gap-1 overflow-x-auto" data-testid="storage-breadcrumb">
      <Button variant="ghost" size="sm" aria-label="Root" onClick={() => onOpen('/')}>
        <HouseIcon />
      </Button>
      {breadcrumb(path, userId).map((crumb) => (
        <span key={crumb.path} className="flex items-center gap-1">
          <ChevronRightIcon className="size-4 text-muted-foreground" />
          <Button variant="ghost" size="sm" onClick={() => onOpen(crumb.path)}>
            {crumb.label}
          </Button>
        </span>
      ))}
    </div>
  );
}

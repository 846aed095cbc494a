// Pure helpers of the Cloud Storage screen: entry type, paths, sizes, dates, content types and
// the failure texts it shows.

export type StorageEntry = {
  name: string;
  path: string;
  type: 'file' | 'folder';
  size: number | null;
  modified_at: string | null;
  is_default_folder: boolean;
  is_personal_folder: boolean;
};

// The current path, "/" and the name, with every run of "/" reduced to one.
export function childPath(current: string, name: string): string {
  return `${current}/${name}`.replace(/\/+/g, '/');
}

export function formatFileSize(size: number | null | undefined): string {
  if (size === null || size === undefined) return '-';
  if (size === 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const exponent = Math.min(Math.floor(Math.log(size) / Math.log(1024)), units.length - 1);
  const value = Math.round((size / 1024 ** exponent) * 10) / 10;
  return `${value} ${units[exponent]}`;
}

export function formatFileDate(value: string | null | undefined): string {
  if (!value) return '-';
  return new Date(value).toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

const CONTENT_TYPES: Record<string, string> = {
  csv: 'text/csv',
  txt: 'text/plain',
  pdf: 'application/pdf',
  json: 'application/json',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
};

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function contentTypeForName(name: string): string {
  return CONTENT_TYPES[extensionOf(name)] ?? 'application/octet-stream';
}

// Folders first, then files, each by name with a locale-aware comparison.
export function sortEntries(entries: StorageEntry[]): StorageEntry[] {
  return [...entries].sort((a, b) => {
    if (a.type !== b.type) return a.type === 'folder' ? -1 : 1;
    return a.name.localeCompare(b.name);
  });
}

// Another user's folder, as seen while /users is open.
export function isOtherUsersFolder(entry: StorageEntry, currentPath: string, userId: string | undefined): boolean {
  return entry.type === 'folder' && (currentPath === '/users' || currentPath === '/users/') && entry.name !== userId;
}

// Entries offered Rename and Delete: none of the default, personal or other users' folders.
export function canChange(entry: StorageEntry, currentPath: string, userId: string | undefined): boolean {
  return !entry.is_default_folder && !entry.is_personal_folder && !isOtherUsersFolder(entry, currentPath, userId);
}

export type Crumb = { label: string; path: string };

// The breadcrumb after the house button; "users/{own id}" reads "My Files".
export function breadcrumb(path: string, userId: string | undefined): Crumb[] {
  const segments = path.split('/').filter(Boolean);
  const crumbs: Crumb[] = [];
  const own = segments[0] === 'users' && userId !== undefined && segments[1] === userId;
  segments.forEach((segment, i) => {
    if (own && i === 0) return;
    crumbs.push({ label: own && i === 1 ? 'My Files' : segment, path: `/${segments.slice(0, i + 1).join('/')}` });
  });
  return crumbs;
}

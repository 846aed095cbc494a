import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { renderTab } from '@/settings/testKit';
import { appStore } from '@/store/appStore';
import { CloudSyncSettings } from './CloudSyncSettings';
import { breadcrumb, canChange, childPath, contentTypeForName, formatFileSize, type StorageEntry } from './files';
import { StorageScreen } from './StorageScreen';

const folder = (path: string, extra: Partial<StorageEntry> = {}): StorageEntry => ({
  name: path.split('/').pop() ?? '',
  path,
  type: 'folder',
  size: null,
  modified_at: null,
  is_default_folder: false,
  is_personal_folder: false,
  ...extra,
});

describe('storage helpers', () => {
  it('builds child paths without doubled slashes', () => {
    expect(childPath('/', 'a.csv')).toBe('/a.csv');
    expect(childPath('/exports', 'cases/b.pdf')).toBe('/exports/cases/b.pdf');
    expect(childPath('/', ' Reports'.trim())).toBe('/Reports');
  });
  it.each([
    [null, '-'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [2048, '2 KB'],
    [5 * 1024 ** 3, '5 GB'],
  ])('formats %s as %s', (size, text) => expect(formatFileSize(size)).toBe(text));
  it('picks content types by extension', () => {
    expect(contentTypeForName('A.CSV')).toBe('text/csv');
    expect(contentTypeForName('x.jpeg')).toBe('image/jpeg');
    expect(contentTypeForName('noext')).toBe('application/octet-stream');
  });
  it('reads the own user folder as My Files and offers no changes on special folders', () => {
    expect(breadcrumb('/users/u1/notes', 'u1')).toEqual([
      { label: 'My Files', path: '/users/u1' },
      { label: 'notes', path: '/users/u1/notes' },
    ]);
    expect(canChange(folder('/uploads/exports', { is_default_folder: true }), '/uploads', 'u1')).toBe(false);
    expect(canChange(folder('/users/u2'), '/users', 'u1')).toBe(false);
    expect(canChange(folder('/users/u1'), '/users', 'u1')).toBe(true);
  });
});

describe('StorageScreen', () => {
  it('enables storage, lists folders first and uploads picked files into the current folder', async () => {
    appStore.setState({ user: { id: 'u1', role: 'admin' } as never });
    let enabled = false;
    const files: Record<string, StorageEntry[]> = {
      '/': [
        folder('/users/u1', { name: 'My Files', is_personal_folder: true }),
        folder('/uploads', { is_default_folder: true }),
        { ...folder('/b.txt'), type: 'file', size: 1536, modified_at: '2025-01-31T09:15:00Z' },
        folder('/exports', { is_default_folder: true }),
      ],
      '/exports': [],
    };
    const kit = renderTab(<StorageScreen />, {
      storage_get_status: () => ({ enabled }),
      storage_enable: () => {
        enabled = true;
        return { enabled };
      },
      storage_list_files: ({ path }) => files[path as string] ?? [],
      storage_upload_file: () => ({}),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Enable Cloud Storage' }));
    await waitFor(() => expect(screen.getAllByTestId('storage-row')).toHaveLength(4));
    expect(screen.getAllByTestId('storage-row').map((r) => r.dataset.path)).toEqual([
      '/exports',
      '/users/u1',
      '/uploads',
      '/b.txt',
    ]);
    expect(screen.getByText('1.5 KB', { exact: false })).toBeTruthy();

    await user.click(within(screen.getAllByTestId('storage-row')[0]).getByText('exports'));
    await screen.findByText('This folder is empty');
    const input = document.getElementById('file-upload') as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(['a,b'], 'a.csv', { type: 'text/csv' }), new File(['x'], 'x.bin')] } });
    await waitFor(() => expect(kit.argsOf('storage_upload_file')).toHaveLength(2));
    expect(kit.argsOf('storage_upload_file')).toEqual([
      { path: '/exports/a.csv', data: [97, 44, 98], contentType: 'text/csv' },
      { path: '/exports/x.bin', data: [120], contentType: 'application/octet-stream' },
    ]);
    expect(kit.argsOf('storage_list_files').some((a) => a.path === '/exports')).toBe(true);
  });
});

describe('CloudSyncSettings', () => {
  it('opens the managed provider only, and enables it', async () => {
    let enabled = false;
    renderTab(<CloudSyncSettings />, {
      storage_get_status: () => ({ enabled }),
      storage_enable: () => {
        enabled = true;
        return { enabled };
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByText('Amazon S3'));
    expect(screen.getByTestId('cloud-sync-providers')).toBeTruthy();
    await user.click(screen.getByText('Kestrelvane Cloud'));
    await user.click(screen.getByRole('button', { name: 'Enable Cloud Storage' }));
    await screen.findByText('Cloud Storage Enabled');
    expect(screen.getByText('Active')).toBeTruthy();
  });
});

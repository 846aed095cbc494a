// The Cloud Storage screen's data: the status, the listing of one folder, the mutations, and the
// upload batches (one file after another) with their progress list.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useRef, useState } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { queryKeys } from '@/lib/queryKeys';
import { childPath, type StorageEntry } from './files';

export type UploadProgress = 'pending' | 'uploading' | 'done' | 'error';
export type UploadItem = { name: string; progress: UploadProgress };
// One file of a batch: where it goes, the name shown, its type, and how to read its bytes.
export type UploadJob = { path: string; name: string; contentType: string; read: () => Promise<Uint8Array> };

export function useStorageStatus() {
  const api = useCommands();
  return useQuery({ queryKey: queryKeys.storageStatus, queryFn: () => api.storageGetStatus() });
}

export function useEnableStorage() {
  const api = useCommands();
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => api.storageEnable(),
    onSuccess: async () => {
      await client.invalidateQueries({ queryKey: queryKeys.storageStatus });
      await client.invalidateQueries({ queryKey: queryKeys.storageFiles });
    },
  });
}

export function useStorageFiles(path: string, enabled: boolean) {
  const api = useCommands();
  return useQuery({
    queryKey: [...queryKeys.storageFiles, path],
    queryFn: async () => (await api.storageListFiles(path)) as StorageEntry[],
    enabled,
  });
}

export function useFolderActions(currentPath: string) {
  const api = useCommands();
  const client = useQueryClient();
  const refresh = () => client.invalidateQueries({ queryKey: [...queryKeys.storageFiles, currentPath] });
  const createFolder = useMutation({
    mutationFn: (name: string) => api.storageCreateFolder(childPath(currentPath, name)),
    onSuccess: refresh,
  });
  const rename = useMutation({
    mutationFn: ({ entry, name }: { entry: StorageEntry; name: string }) => api.storageRename(entry.path, name),
    onSuccess: refresh,
  });
  const remove = useMutation({ mutationFn: (entry: StorageEntry) => api.storageDelete(entry.path), onSuccess: refresh });
  return { createFolder, rename, remove };
}

export function useUploads() {
  const api = useCommands();
  const client = useQueryClient();
  const [items, setItems] = useState<UploadItem[]>([]);
  const [uploading, setUploading] = useState(false);
  const [current, setCurrent] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const mark = (index: number, progress: UploadProgress) =>
    setItems((list) => list.map((item, i) => (i === index ? { ...item, progress } : item)));

  const run = useCallback(
    async (folder: string, jobs: UploadJob[]) => {
      if (timer.current) clearTimeout(timer.current);
      setUploading(true);
      setItems(jobs.map((job) => ({ name: job.name, progress: 'pending' })));
      for (let i = 0; i < jobs.length; i++) {
        const job = jobs[i];
        mark(i, 'uploading');
        setCurrent(job.name);
        try {
          const data = await job.read();
          await api.storageUploadFile(job.path, data, job.contentType);
          mark(i, 'done');
        } catch (error) {
          console.error(`Upload failed for ${job.name}:`, error);
          mark(i, 'error');
        }
      }
      setCurrent(null);
      await client.invalidateQueries({ queryKey: [...queryKeys.storageFiles, folder] });
      timer.current = setTimeout(() => {
        setItems([]);
        setUploading(false);
      }, 2000);
    },
    [api, client],
  );

  return { items, uploading, setUploading, current, run };
}

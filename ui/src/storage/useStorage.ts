// The Cloud Storage screen's data: the status, the listing of one folder, the mutations, and the
// upload batches (one file after another) with their progress list.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useRef, useState } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { queryKeys } from '@/lib/queryKeys';
import { runOrigin, runSteps, trackRun, uploadStoppedText, type RunOrigin } from '@/session/switchedRuns';
import { currentIdentity } from '@/session/userData';
import { childPath, type StorageEntry } from './files';

export type UploadProgress = 'pending' | 'uploading' | 'done' | 'error';
export type UploadItem = { name: string; progress: UploadProgress };
// One file of a batch: where it goes, the name shown, its type, and how to read its bytes.
export type UploadJob = { path: string; name: string; contentType: string; size: number; read: () => Promise<Uint8Array> };

// The bytes go to the host as a JSON list of numbers (up to 4 characters a byte) in a body the host
// caps at 256 MiB, so a file above this size cannot be sent.
export const UPLOAD_LIMIT_BYTES = 60 * 1024 * 1024;
export const UPLOAD_LIMIT_TEXT = '60 MB';
export const tooLargeText = (names: string[]) =>
  `Not uploaded, larger than the ${UPLOAD_LIMIT_TEXT} upload limit: ${names.join(', ')}`;

export function useStorageStatus() {
  const api = useCommands();
  return useQuery({ queryKey: queryKeys.storageStatus, queryFn: () => api.storageGetStatus() });
}

// An answer that arrives after a sign-out or a switch of user or tenant belongs to the identity
// that asked, not to the cache of the one signed in now, and is dropped.
type Started = { identity: string | null };
const sameIdentity = (started: Started | undefined) => started !== undefined && started.identity === currentIdentity();

export function useEnableStorage() {
  const api = useCommands();
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => api.storageEnable(),
    onMutate: (): Started => ({ identity: currentIdentity() }),
    onError: (error, _vars, started) => {
      if (sameIdentity(started)) console.error('Failed to enable storage:', error);
    },
    onSuccess: async (status, _vars, started) => {
      if (!sameIdentity(started)) return;
      client.setQueryData(queryKeys.storageStatus, status);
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
  // A delete that failed may have removed part of a folder: the list and the usage are read
  // again after any delete (a failure is shown without waiting for them).
  const reread = () => {
    void client.invalidateQueries({ queryKey: queryKeys.storageStatus });
    return refresh();
  };
  const remove = useMutation({
    mutationFn: (entry: StorageEntry) => api.storageDelete(entry.path),
    onSuccess: reread,
    onError: () => void reread(),
  });
  return { createFolder, rename, remove };
}

// Upload batches run one after another: a batch started while one runs waits for it, and the
// panel shows one batch at a time. A batch stopped by a switch of organisation leaves a notice of
// the files it uploaded and those it did not.
export function useUploads() {
  const api = useCommands();
  const client = useQueryClient();
  const [items, setItems] = useState<UploadItem[]>([]);
  const [uploading, setUploading] = useState(false);
  const [current, setCurrent] = useState<string | null>(null);
  const [tooLarge, setTooLarge] = useState<string[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const queue = useRef<Promise<void>>(Promise.resolve());
  // Batches reserved (a drop being read) or queued and not yet finished.
  const open = useRef(0);

  const mark = (index: number, progress: UploadProgress) =>
    setItems((list) => list.map((item, i) => (i === index ? { ...item, progress } : item)));

  // A batch belongs to whoever was signed in, in the organisation shown, when it was reserved.
  const reserve = useCallback((): RunOrigin => {
    open.current += 1;
    if (timer.current) clearTimeout(timer.current);
    setUploading(true);
    return runOrigin();
  }, []);

  const release = useCallback(() => {
    open.current -= 1;
    if (open.current > 0) return;
    timer.current = setTimeout(() => {
      setItems([]);
      setUploading(false);
    }, 2000);
  }, []);

  const batch = useCallback(
    async (folder: string, jobs: UploadJob[], origin: RunOrigin) => {
      if (timer.current) clearTimeout(timer.current);
      const big = jobs.filter((job) => job.size > UPLOAD_LIMIT_BYTES);
      setTooLarge(big.map((job) => job.name));
      setItems(jobs.map((job) => ({ name: job.name, progress: 'pending' })));
      // Each file's outcome so far: uploaded, or waiting for its answer.
      const uploaded = new Set<number>();
      let inFlight: number | null = null;
      const report = () => {
        const names = (keep: (i: number) => boolean) => jobs.filter((_, i) => keep(i)).map((job) => job.name);
        return uploadStoppedText(
          names((i) => uploaded.has(i)),
          names((i) => !uploaded.has(i) && i !== inFlight),
          origin.tenant?.name ?? 'the organization',
          names((i) => i === inFlight),
        );
      };
      const end = await runSteps({
        origin,
        steps: jobs.length,
        step: async (i) => {
          const job = jobs[i];
          if (job.size > UPLOAD_LIMIT_BYTES) {
            console.error(`Upload failed for ${job.name}:`, tooLargeText([job.name]));
            mark(i, 'error');
            return;
          }
          mark(i, 'uploading');
          setCurrent(job.name);
          const data = await job.read();
          inFlight = i;
          await api.storageUploadFile(job.path, data, job.contentType);
          inFlight = null;
          uploaded.add(i);
          mark(i, 'done');
        },
        // A failed file is marked, and the batch goes on with the next.
        failed: (error, i) => {
          inFlight = null;
          console.error(`Upload failed for ${jobs[i].name}:`, error);
          mark(i, 'error');
          return true;
        },
        report,
      });
      setCurrent(null);
      if (end !== 'done' || currentIdentity() !== origin.identity) return;
      await client.invalidateQueries({ queryKey: [...queryKeys.storageFiles, folder] });
    },
    [api, client],
  );

  // Uploads one batch after those before it; call `reserve` first when the jobs take a while to
  // gather, and pass its reservation.
  const run = useCallback(
    (folder: string, jobs: UploadJob[], reservation?: RunOrigin) => {
      const reserved = reservation ?? reserve();
      // Waited for before a reload too, so that a batch queued behind tells what it left.
      const next = trackRun(queue.current.then(() => batch(folder, jobs, reserved)).finally(release), () => null);
      queue.current = next.catch(() => {});
      return next;
    },
    [batch, reserve, release],
  );

  return { items, uploading, current, tooLarge, dismissTooLarge: () => setTooLarge([]), reserve, release, run };
}

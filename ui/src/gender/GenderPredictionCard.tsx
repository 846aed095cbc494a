// The gender card of the General settings: the size of the local name-gender database, its
// refresh from the application database, and for administrators and operator accounts the upload
// of a name-gender CSV file with live progress.
import { AlertCircleIcon, BugIcon, CheckCircle2Icon, FileIcon, InfoIcon, Loader2Icon, RefreshCwIcon, UploadIcon, UsersIcon } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { useCommands } from '@/lib/CommandsContext';
import { useIsOperator } from '@/session/useIsOperator';
import { useAppStore } from '@/store/appStore';

const DEFAULT_DATASET = 'wgnd_2_0_name-gender-code.csv';
type Message = { text: string; kind: 'info' | 'success' | 'error' };

const grouped = (n: number) => n.toLocaleString();
const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

function MessageBox({ message }: { message: Message }) {
  const styles = {
    info: ['border-blue-200 bg-blue-50 text-blue-800 dark:bg-blue-950/40 dark:text-blue-200', InfoIcon],
    success: ['border-green-200 bg-green-50 text-green-800 dark:bg-green-950/40 dark:text-green-200', CheckCircle2Icon],
    error: ['border-red-200 bg-red-50 text-red-800 dark:bg-red-950/40 dark:text-red-200', AlertCircleIcon],
  } as const;
  const [className, Icon] = styles[message.kind];
  return (
    <div role="status" data-kind={message.kind} className={`flex items-start gap-2 rounded-md border p-3 text-sm ${className}`}>
      <Icon className="mt-0.5 size-4 shrink-0" />
      <span>{message.text}</span>
    </div>
  );
}

export function GenderPredictionCard() {
  const commands = useCommands();
  const role = useAppStore((s) => s.user?.role ?? null);
  const operator = useIsOperator();
  const [count, setCount] = useState<number | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [path, setPath] = useState(DEFAULT_DATASET);
  const [message, setMessage] = useState<Message | null>(null);

  const readCount = useCallback(() => {
    commands.getGenderDbStatus().then(setCount, (error) => console.error('Failed to get gender DB status:', error));
  }, [commands]);

  useEffect(() => {
    readCount();
    return commands.onGenderUploadProgress((n) =>
      setMessage({ text: `Uploading... ${grouped(n)} records processed`, kind: 'info' }),
    );
  }, [commands, readCount]);

  const refresh = async () => {
    setSyncing(true);
    setMessage({ text: 'Syncing gender data from remote...', kind: 'info' });
    try {
      const n = await commands.syncGenderData();
      setMessage({ text: `Successfully synced ${grouped(n)} name mappings!`, kind: 'success' });
      readCount();
    } catch (error) {
      setMessage({ text: `Sync failed: ${text(error)}`, kind: 'error' });
    } finally {
      setSyncing(false);
    }
  };

  const pick = async () => {
    try {
      const chosen = await commands.openFileDialog([{ name: 'CSV', extensions: ['csv'] }]);
      if (typeof chosen === 'string') setPath(chosen);
    } catch (error) {
      console.error('Failed to open file dialog:', error);
    }
  };

  const upload = async () => {
    setUploading(true);
    setMessage({ text: 'Starting upload and normalization...', kind: 'info' });
    try {
      const result = await commands.uploadGenderCsv(path);
      setMessage({ text: result, kind: 'success' });
      readCount();
    } catch (error) {
      setMessage({ text: `Upload failed: ${text(error)}`, kind: 'error' });
    } finally {
      setUploading(false);
    }
  };

  const status = count === null ? 'Checking...' : count === 0 ? 'Not initialized' : `${grouped(count)} records cached`;
  return (
    <Card data-testid="gender-prediction">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <UsersIcon className="size-4 text-link" />
          Gender Prediction
        </CardTitle>
        <CardDescription>Predict defendant gender based on first name for improved marketing targeting.</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <div className="flex items-center justify-between rounded-md border bg-muted/40 p-3">
          <div>
            <div className="text-sm font-medium">Local Database Status</div>
            <div className="text-sm text-muted-foreground" data-testid="gender-count">
              {status}
            </div>
          </div>
          <Button variant="outline" size="sm" onClick={refresh} busy={syncing}>
            {syncing ? <Loader2Icon className="animate-spin" /> : <RefreshCwIcon />}
            {count === 0 ? 'Initial Import' : 'Update Cache'}
          </Button>
        </div>
        {message && <MessageBox message={message} />}
        {(role === 'admin' || operator) && (
          <div className="space-y-2 border-t border-dashed pt-4">
            <div className="flex items-center gap-2 text-sm font-semibold text-purple-700 dark:text-purple-300">
              <BugIcon className="size-4" />
              Developer Tools
            </div>
            <Label htmlFor="gender-dataset">Dataset CSV File</Label>
            <div className="flex gap-2">
              <Input
                id="gender-dataset"
                readOnly
                value={path}
                placeholder={`Select ${DEFAULT_DATASET}`}
                onClick={pick}
                className="cursor-pointer"
              />
              <Tooltip>
                <TooltipTrigger asChild>
                  <Button variant="outline" size="icon" onClick={pick} aria-label="Select File">
                    <FileIcon />
                  </Button>
                </TooltipTrigger>
                <TooltipContent>Select File</TooltipContent>
              </Tooltip>
              <Button variant="secondary" onClick={upload} disabled={path === ''} busy={uploading}>
                {uploading ? <Loader2Icon className="animate-spin" /> : <UploadIcon />}
                Upload
              </Button>
            </div>
            <p className="text-xs text-muted-foreground">
              Names are trimmed and upper-cased; existing mappings are kept. Refresh the cache afterwards.
            </p>
          </div>
        )}
      </CardContent>
    </Card>
  );
}

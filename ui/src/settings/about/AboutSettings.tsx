// Settings > About: name, version and build, the update flow, release notes and resources.
import { CheckCircle2Icon, DownloadIcon, ExternalLinkIcon, Loader2Icon, RefreshCwIcon } from 'lucide-react';
import { useId, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { focusRing } from '@/components/ui/focus-ring';
import { ProgressBar } from '@/components/ui/progress-bar';
import { useFocusHandOn } from '@/lib/focusHandOn';
import { cn } from '@/lib/utils';
import { TabHeading } from '../parts';
import { REPOSITORY_URL, debUrl, releaseUrl, rpmUrl } from './links';
import { ReleaseNotes } from './ReleaseNotes';
import { SELF_UPDATING, useAppInfo, useUpdater, type UpdateState } from './useUpdater';

export const BUILD_LABEL = '2026.01.10';

const mb = (bytes: number) => (bytes / 1_048_576).toFixed(1);

function ExternalLink({ href, children, icon: Icon = ExternalLinkIcon }: { href: string; children: string; icon?: typeof ExternalLinkIcon }) {
  return (
    <Button variant="outline" size="sm" asChild>
      <a href={href} target="_blank" rel="noreferrer">
        <Icon aria-hidden className="size-4" />
        {children}
      </a>
    </Button>
  );
}

// What the live region says of a download: its start and its end only, never its steps. It
// follows `state` in the same render, so the end is said with the screen that shows it.
function useDownloadNews(state: UpdateState): string {
  const [seen, setSeen] = useState({ state, said: '' });
  if (seen.state === state) return seen.said;
  let said = seen.said;
  if (state === 'downloading') said = 'Downloading update';
  else if (seen.state === 'downloading') said = state === 'ready' ? 'Update downloaded' : 'Download failed';
  else if (state === 'checking') said = '';
  setSeen({ state, said });
  return said;
}

function UpdateArea({ installationType }: { installationType: string }) {
  const u = useUpdater();
  const selfUpdating = SELF_UPDATING.includes(installationType);
  const version = u.update?.version ?? '';
  const errorId = useId();
  // The buttons that leave as the download starts hand the focus to its progress, which hands
  // it to Restart Now, or after a refusal back to Download & Install.
  const area = useRef<HTMLDivElement>(null);
  useFocusHandOn(() => area.current);
  const said = useDownloadNews(u.state);

  return (
    <div ref={area} className="space-y-3">
      {u.state !== 'downloading' && u.state !== 'ready' && (
        <Button variant="outline" busy={u.checking} onClick={u.check}>
          <RefreshCwIcon aria-hidden className={cn('size-4', u.checking && 'animate-spin')} />
          {u.checking ? 'Checking...' : 'Check for Updates'}
        </Button>
      )}

      {u.state === 'available' && u.update && (
        <div className="space-y-3 rounded-lg border border-blue-200 bg-blue-50 p-3 dark:border-blue-900 dark:bg-blue-950/40">
          <div className="flex items-center gap-2 text-sm font-medium text-blue-900 dark:text-blue-100">
            <DownloadIcon aria-hidden className="size-4" />
            Update Available: v{version}
          </div>
          {u.update.body && <p className="text-xs text-muted-foreground [overflow-wrap:anywhere]">{u.update.body}</p>}
          {selfUpdating ? (
            <Button data-focus-key="install" aria-describedby={u.error ? errorId : undefined} onClick={u.install}>
              <DownloadIcon aria-hidden className="size-4" />
              Download &amp; Install
            </Button>
          ) : (
            <div className="space-y-2">
              <p className="text-sm text-amber-700 dark:text-amber-300">
                Auto-update is not available for {installationType.toUpperCase()} installations. Please download and install
                the update manually.
              </p>
              <div className="flex flex-wrap gap-2">
                <ExternalLink href={releaseUrl(version)}>View Release</ExternalLink>
                {installationType === 'deb' && (
                  <ExternalLink href={debUrl(version)} icon={DownloadIcon}>
                    Download .deb
                  </ExternalLink>
                )}
                {installationType === 'rpm' && (
                  <ExternalLink href={rpmUrl(version)} icon={DownloadIcon}>
                    Download .rpm
                  </ExternalLink>
                )}
              </div>
              {(installationType === 'deb' || installationType === 'rpm') && (
                <p className="text-xs text-muted-foreground">
                  After downloading, install with:{' '}
                  <code>{installationType === 'deb' ? 'sudo dpkg -i <file>.deb' : 'sudo rpm -U <file>.rpm'}</code>
                </p>
              )}
            </div>
          )}
        </div>
      )}

      {u.state === 'downloading' && (
        <div
          role="group"
          aria-label="Downloading update"
          tabIndex={-1}
          data-focus-home
          data-focus-next="restart install"
          className={cn('space-y-2 rounded-lg bg-muted p-3', focusRing)}
        >
          <div className="flex items-center gap-2 text-sm">
            <Loader2Icon aria-hidden className="size-4 animate-spin" />
            Downloading update...
          </div>
          <ProgressBar
            label="Update downloaded"
            value={u.total > 0 ? Math.round((u.downloaded / u.total) * 100) : 0}
            max={100}
            className="bg-background"
            fillClassName="bg-primary"
          />
          <p className="text-xs text-muted-foreground">
            {u.total > 0 ? `${mb(u.downloaded)} MB / ${mb(u.total)} MB` : `${mb(u.downloaded)} MB downloaded`}
          </p>
        </div>
      )}

      {u.state === 'ready' && (
        <div className="space-y-2 rounded-lg border border-green-200 bg-green-50 p-3 dark:border-green-900 dark:bg-green-950/40">
          <div className="flex items-center gap-2 text-sm font-medium text-green-900 dark:text-green-100">
            <CheckCircle2Icon aria-hidden className="size-4" />
            Update ready to install
          </div>
          <p className="text-sm text-muted-foreground">Restart the application to complete the update.</p>
          <Button data-focus-key="restart" onClick={u.restart}>
            <RefreshCwIcon aria-hidden className="size-4" />
            Restart Now
          </Button>
        </div>
      )}

      <p role="status" className="sr-only">
        {said}
      </p>
      {u.state === 'upToDate' && <p className="text-sm text-green-700 dark:text-green-300">✓ You're running the latest version</p>}
      {u.error && (
        <p id={errorId} className="text-sm text-destructive [overflow-wrap:anywhere]">
          ✗ {u.error}
        </p>
      )}
    </div>
  );
}

export function AboutSettings() {
  const { version, installationType } = useAppInfo();
  return (
    <div className="max-w-[42rem] space-y-6">
      <TabHeading title="About" description="Application information and updates" />
      <Card>
        <CardHeader>
          <CardTitle>Kestrelvane Browser</CardTitle>
          <CardDescription>Legal lead management desktop application</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="grid grid-cols-2 gap-4">
            <div>
              <div className="text-sm text-muted-foreground">Version</div>
              <div className="font-medium" data-testid="app-version">
                {version}
              </div>
            </div>
            <div>
              <div className="text-sm text-muted-foreground">Build</div>
              <div className="font-medium">{BUILD_LABEL}</div>
            </div>
          </div>
          <UpdateArea installationType={installationType} />
        </CardContent>
      </Card>
      <ReleaseNotes version={version} />
      <Card>
        <CardHeader>
          <CardTitle>Resources</CardTitle>
          <CardDescription>Documentation and support</CardDescription>
        </CardHeader>
        <CardContent className="space-y-1">
          <Button variant="ghost" className="w-full justify-start" asChild>
            <a href={REPOSITORY_URL} target="_blank" rel="noreferrer">
              <ExternalLinkIcon aria-hidden className="size-4" />
              GitHub Repository
            </a>
          </Button>
          <Button variant="ghost" className="w-full justify-start" disabled>
            <ExternalLinkIcon aria-hidden className="size-4" />
            Documentation (Coming Soon)
          </Button>
          <Button variant="ghost" className="w-full justify-start" disabled>
            <ExternalLinkIcon aria-hidden className="size-4" />
            Report an Issue
          </Button>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Legal</CardTitle>
        </CardHeader>
        <CardContent className="space-y-2">
          <p className="text-sm text-muted-foreground">
            © 2026 Brambleworth. Court records are public information; use them in line with the rules that govern attorney
            advertising in your state.
          </p>
          <div className="flex gap-4">
            <Button variant="link" className="h-auto p-0">
              Terms of Service
            </Button>
            <Button variant="link" className="h-auto p-0">
              Privacy Policy
            </Button>
          </div>
        </CardContent>
      </Card>
    </div>
  );
}

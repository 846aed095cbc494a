// The running version's release highlights and the whole history in a dialog.
import { BugIcon, CheckCircle2Icon, ChevronRightIcon, FileTextIcon, WrenchIcon, ZapIcon } from 'lucide-react';
import { useState } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardAction, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { focusRing } from '@/components/ui/focus-ring';
import { cn } from '@/lib/utils';
import { RELEASE_NOTES, type ChangeType, type ReleaseNote } from './releaseNotes';

const KINDS: Record<ChangeType, { label: string; badge: string; icon: typeof ZapIcon; colour: string }> = {
  feature: { label: 'New', badge: 'bg-blue-100 text-blue-800 dark:bg-blue-950 dark:text-blue-200', icon: ZapIcon, colour: 'text-blue-600' },
  improvement: {
    label: 'Improved',
    badge: 'bg-green-100 text-green-800 dark:bg-green-950 dark:text-green-200',
    icon: WrenchIcon,
    colour: 'text-green-600',
  },
  fix: { label: 'Fixed', badge: 'bg-amber-100 text-amber-800 dark:bg-amber-950 dark:text-amber-200', icon: BugIcon, colour: 'text-amber-600' },
};

// The entry of this exact version, else the newest.
export function currentEntry(version: string, notes: ReleaseNote[] = RELEASE_NOTES): ReleaseNote | undefined {
  return notes.find((n) => n.version === version) ?? notes[0];
}

function Highlight({ text }: { text: string }) {
  return (
    <li className="flex items-start gap-2 text-sm">
      <CheckCircle2Icon aria-hidden className="mt-0.5 size-4 shrink-0 text-green-600" />
      <span>{text}</span>
    </li>
  );
}

export function ReleaseNotes({ version, notes = RELEASE_NOTES }: { version: string; notes?: ReleaseNote[] }) {
  const [open, setOpen] = useState(false);
  const entry = currentEntry(version, notes);
  const more = (n: number, what: string) =>
    n > 0 && (
      <Button variant="link" size="sm" className="h-auto p-0" onClick={() => setOpen(true)}>
        +{n} more {what}...
      </Button>
    );

  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <FileTextIcon aria-hidden className="size-5" />
          Release Notes
        </CardTitle>
        <CardDescription>What's new in version {version}</CardDescription>
        <CardAction>
          <Button variant="outline" size="sm" onClick={() => setOpen(true)}>
            View All
            <ChevronRightIcon aria-hidden className="size-4" />
          </Button>
        </CardAction>
      </CardHeader>
      <CardContent className="space-y-4">
        {!entry ? (
          <p className="text-sm text-muted-foreground">No release notes available for this version.</p>
        ) : (
          <>
            <ul className="space-y-2" aria-label="Highlights">
              {entry.highlights.slice(0, 3).map((h) => (
                <Highlight key={h} text={h} />
              ))}
            </ul>
            {more(entry.highlights.length - 3, 'highlights')}
            <ul className="space-y-2 border-t pt-4" aria-label="Changes">
              {entry.changes.slice(0, 3).map((c) => (
                <li key={c.description} className="flex items-center gap-2 text-sm">
                  <Badge className={KINDS[c.type].badge}>{KINDS[c.type].label}</Badge>
                  <span className="truncate text-muted-foreground">{c.description}</span>
                </li>
              ))}
            </ul>
            {more(entry.changes.length - 3, 'changes')}
          </>
        )}
      </CardContent>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent className="flex max-h-[80vh] max-w-[42rem] flex-col">
          <DialogHeader>
            <DialogTitle>Release History</DialogTitle>
            <DialogDescription>All release notes and version history</DialogDescription>
          </DialogHeader>
          {/* Text only, so the scrolling list itself takes the focus for the keyboard. */}
          <div tabIndex={0} role="region" aria-label="Release history" className={cn('-mx-2 overflow-y-auto rounded-sm px-2', focusRing)}>
            {notes.map((n, i) => (
              <section key={n.version} className={cn('space-y-2 py-4', i < notes.length - 1 && 'border-b')}>
                <div className="flex items-center justify-between">
                  <h3 className="flex items-center gap-2 font-semibold">
                    v{n.version}
                    {n.version === version && <Badge variant="secondary">Current</Badge>}
                  </h3>
                  <span className="text-sm text-muted-foreground">{n.date}</span>
                </div>
                <ul className="space-y-1">
                  {n.highlights.map((h) => (
                    <Highlight key={h} text={h} />
                  ))}
                </ul>
                <ul className="space-y-1">
                  {n.changes.map((c) => {
                    const Icon = KINDS[c.type].icon;
                    return (
                      <li key={c.description} className="flex items-center gap-2 text-sm text-muted-foreground">
                        <Icon aria-label={KINDS[c.type].label} className={cn('size-4 shrink-0', KINDS[c.type].colour)} />
                        {c.description}
                      </li>
                    );
                  })}
                </ul>
              </section>
            ))}
          </div>
        </DialogContent>
      </Dialog>
    </Card>
  );
}

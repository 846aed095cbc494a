import type { ReactNode } from 'react';

// The frame of a screen: its heading, a line under it, and its content.
export function ScreenFrame({ title, description, children }: { title: string; description?: string; children?: ReactNode }) {
  return (
    <div className="space-y-6 p-6" data-testid={`screen-${title.toLowerCase().replace(/\s+/g, '-')}`}>
      <div>
        <h1 className="text-2xl font-bold tracking-tight">{title}</h1>
        {description && <p className="text-sm text-muted-foreground">{description}</p>}
      </div>
      {children}
    </div>
  );
}

// The whole interface in its mount order: query cache, theme, start-up gate, session, root.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { useMemo } from 'react';
import { TooltipProvider } from '@/components/ui/tooltip';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import type { Platform } from '@/lib/platform';
import { AuthProvider } from '@/session/AuthProvider';
import { FileDialogs } from '@/shell/FileDialogs';
import { AppRoot } from './AppRoot';
import { BackendGate } from './BackendGate';
import { ThemeProvider } from './ThemeProvider';

export function Root({ platform, queryClient }: { platform: Platform; queryClient: QueryClient }) {
  const commands = useMemo(() => createCommands(platform), [platform]);
  return (
    <QueryClientProvider client={queryClient}>
      <CommandsProvider commands={commands}>
        <ThemeProvider>
          <TooltipProvider>
            <BackendGate platform={platform}>
              <AuthProvider>
                <AppRoot />
              </AuthProvider>
              <FileDialogs />
            </BackendGate>
          </TooltipProvider>
        </ThemeProvider>
      </CommandsProvider>
    </QueryClientProvider>
  );
}

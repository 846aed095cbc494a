// Renders a settings tab against a scripted back end, for the tab tests.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import { scriptedPlatform, type Answer } from '@/test/scriptedPlatform';

export function renderTab(ui: ReactElement, answers: Record<string, Answer>) {
  const backend = scriptedPlatform(answers);
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const view = render(
    <QueryClientProvider client={queryClient}>
      <CommandsProvider commands={createCommands(backend.platform)}>{ui}</CommandsProvider>
    </QueryClientProvider>,
  );
  const argsOf = (command: string) => backend.calls.filter((c) => c.command === command).map((c) => c.args);
  return { ...backend, view, argsOf };
}

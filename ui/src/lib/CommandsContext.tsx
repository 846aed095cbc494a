// Hands the command wrappers to the component tree, so tests can run screens on a scripted platform.
import { createContext, useContext, type ReactNode } from 'react';
import { commands as defaultCommands, type Commands } from './commands';

const CommandsContext = createContext<Commands>(defaultCommands);

export function CommandsProvider({ commands, children }: { commands: Commands; children: ReactNode }) {
  return <CommandsContext.Provider value={commands}>{children}</CommandsContext.Provider>;
}

export function useCommands(): Commands {
  return useContext(CommandsContext);
}

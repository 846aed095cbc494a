// The colour theme: "light", "dark" or "system", kept in local storage under "theme"; the dark
// appearance is the class "dark" on the document's root element.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

export type Theme = 'light' | 'dark' | 'system';

export const THEME_KEY = 'theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

type ThemeContextValue = { theme: Theme | string; setTheme: (theme: Theme) => void };

const ThemeContext = createContext<ThemeContextValue | null>(null);

function readTheme(): string {
  try {
    return window.localStorage.getItem(THEME_KEY) ?? 'system';
  } catch (error) {
    console.warn('Failed to read theme from localStorage:', error);
    return 'system';
  }
}

function applyDark(dark: boolean) {
  document.documentElement.classList.toggle('dark', dark);
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  // An unknown stored word is shown as light and written back unchanged.
  const [theme, setTheme] = useState<string>(readTheme);

  useEffect(() => {
    try {
      window.localStorage.setItem(THEME_KEY, theme);
    } catch (error) {
      console.warn('Failed to save theme to localStorage:', error);
    }
    if (theme !== 'system') {
      applyDark(theme === 'dark');
      return;
    }
    const query = window.matchMedia?.(DARK_QUERY);
    applyDark(query?.matches ?? false);
    if (!query) return;
    const onChange = (event: MediaQueryListEvent) => applyDark(event.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [theme]);

  return <ThemeContext.Provider value={{ theme, setTheme }}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}

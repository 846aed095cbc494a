// State of the Email sub-tab: the organisation's settings record as the back end sent it,
// the chosen provider and the save and test actions. Owned by the Integrations tab, so it
// survives switching sub-tabs. Secrets in the record are never logged.
import { useCallback, useEffect, useState } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import type { EmailSettings } from '@/types/records';
import type { Message } from '../parts';
import { chooseProvider, initialEmailSettings, testRecipient, type ChosenProvider } from './emailSettings';

export function useEmailSettings() {
  const commands = useCommands();
  const [settings, setSettings] = useState<EmailSettings>(initialEmailSettings);
  const [chosen, setChosen] = useState<ChosenProvider | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);

  const load = useCallback(
    async (chooseStored: boolean) => {
      setLoading(true);
      try {
        const stored = await commands.getEmailSettings();
        setSettings(stored);
        if (chooseStored && stored.provider !== 'none') setChosen(stored.provider);
      } catch (error) {
        console.error('Failed to load email settings:', errorText(error));
      } finally {
        setLoading(false);
      }
    },
    [commands],
  );

  useEffect(() => {
    void load(true);
  }, [load]);

  const choose = (provider: ChosenProvider) => {
    setChosen(provider);
    setMessage(null);
    setSettings((s) => chooseProvider(s, provider));
  };

  // Drops unsaved changes and returns to the provider grid.
  const back = () => {
    setChosen(null);
    setMessage(null);
    void load(false);
  };

  const edit = (change: (s: EmailSettings) => EmailSettings) => {
    setSettings(change);
    setMessage(null);
  };

  const save = async () => {
    setSaving(true);
    try {
      await commands.saveEmailSettings(settings);
      setMessage({ success: true, text: 'Settings saved successfully!' });
    } catch (error) {
      setMessage({ success: false, text: `Failed to save: ${errorText(error)}` });
    } finally {
      setSaving(false);
    }
  };

  const test = async () => {
    setTesting(true);
    setMessage(null);
    const recipient = testRecipient(settings);
    try {
      await commands.testEmailConnection(settings, recipient);
      setMessage({ success: true, text: `Test email sent to ${recipient}!` });
    } catch (error) {
      setMessage({ success: false, text: errorText(error) });
    } finally {
      setTesting(false);
    }
  };

  return { settings, chosen, loading, saving, testing, message, choose, back, edit, save, test };
}

export type EmailSettingsState = ReturnType<typeof useEmailSettings>;

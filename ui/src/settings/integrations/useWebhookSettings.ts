// State of the Webhooks sub-tab: the organisation's webhooks, the open form and its save,
// test and delete actions. Secrets stay in component state; log lines carry only errors.
import { useCallback, useEffect, useState } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import type { Webhook } from '@/types/records';
import type { Message } from '../parts';

export type WebhookForm = { name: string; url: string; secret: string; events: string[] };

const EMPTY_FORM: WebhookForm = { name: '', url: '', secret: '', events: [] };

// 32 random bytes as 64 lower-case hexadecimal digits.
export function generateWebhookSecret(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function useWebhookSettings() {
  const commands = useCommands();
  const [webhooks, setWebhooks] = useState<Webhook[]>([]);
  const [loading, setLoading] = useState(true);
  const [editing, setEditing] = useState<Webhook | null>(null);
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<WebhookForm>(EMPTY_FORM);
  const [enabled, setEnabled] = useState(true);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  // The webhook whose row takes the focus when the form closes; null for Add Webhook.
  const [returnTo, setReturnTo] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setWebhooks(await commands.getWebhooks());
    } catch (error) {
      console.error('Failed to load webhooks:', errorText(error));
    } finally {
      setLoading(false);
    }
  }, [commands]);

  useEffect(() => {
    void load();
  }, [load]);

  const openForm = (webhook: Webhook | null) => {
    setEditing(webhook);
    setForm(
      webhook
        ? { name: webhook.name, url: webhook.url, secret: webhook.secret ?? '', events: [...webhook.events] }
        : EMPTY_FORM,
    );
    setEnabled(webhook ? webhook.enabled : true);
    setMessage(null);
    setReturnTo(webhook?.id ?? null);
    setOpen(true);
  };

  const close = () => {
    setOpen(false);
    setEditing(null);
    setForm(EMPTY_FORM);
    setMessage(null);
  };

  const update = (fields: Partial<WebhookForm>) => setForm((f) => ({ ...f, ...fields }));

  const toggleEvent = (id: string) =>
    setForm((f) => ({ ...f, events: f.events.includes(id) ? f.events.filter((e) => e !== id) : [...f.events, id] }));

  const canSave = form.name.trim() !== '' && form.url.trim() !== '' && form.events.length > 0;
  const canTest = form.url !== '';

  const save = async () => {
    setSaving(true);
    try {
      if (editing) {
        await commands.updateWebhook({
          id: editing.id,
          name: form.name,
          url: form.url,
          secret: form.secret || null,
          enabled,
          events: form.events,
        });
        setReturnTo(editing.id);
      } else setReturnTo((await commands.createWebhook(form)).id);
      close();
      await load();
    } catch (error) {
      const text = errorText(error);
      console.error('Failed to save webhook:', text);
      setMessage({ success: false, text: `Failed to save: ${text}` });
    } finally {
      setSaving(false);
    }
  };

  const test = async () => {
    setTesting(true);
    try {
      const ok = await commands.testWebhook(editing?.id ?? '', form.url, form.secret || null);
      setMessage(ok ? { success: true, text: 'Webhook URL is valid' } : { success: false, text: 'Invalid webhook URL' });
    } catch (error) {
      setMessage({ success: false, text: `Test failed: ${errorText(error)}` });
    } finally {
      setTesting(false);
    }
  };

  const remove = async (webhook: Webhook) => {
    if (!window.confirm('Are you sure you want to delete this webhook?')) return;
    try {
      await commands.deleteWebhook(webhook.id);
      await load();
    } catch (error) {
      console.error('Failed to delete webhook:', errorText(error));
    }
  };

  const copySecret = () => {
    navigator.clipboard?.writeText(form.secret).catch((error) => console.error('Failed to copy secret:', errorText(error)));
  };

  return {
    webhooks,
    loading,
    editing,
    open,
    form,
    enabled,
    saving,
    testing,
    message,
    returnTo,
    canSave,
    canTest,
    openForm,
    close,
    update,
    toggleEvent,
    setEnabled,
    generate: () => update({ secret: generateWebhookSecret() }),
    save,
    test,
    remove,
    copySecret,
  };
}

export type WebhookSettingsState = ReturnType<typeof useWebhookSettings>;

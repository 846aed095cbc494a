// The e-mail provider table and the pure edits of the e-mail settings record; the Email
// sub-tab's state lives in useEmailSettings.
import { DEFAULT_EMAIL_SETTINGS } from '@/store/defaults';
import type { EmailProvider, EmailSettings } from '@/types/records';

export type ChosenProvider = Exclude<EmailProvider, 'none'>;

export const EMAIL_PROVIDERS: { id: ChosenProvider; name: string; description: string; tint: string }[] = [
  {
    id: 'mailgun',
    name: 'Mailgun',
    description: 'Transactional email API',
    tint: 'bg-orange-100 text-orange-600 dark:bg-orange-900/40 dark:text-orange-300',
  },
  {
    id: 'google_smtp',
    name: 'Google SMTP',
    description: 'Gmail/Workspace SMTP',
    tint: 'bg-blue-100 text-blue-600 dark:bg-blue-900/40 dark:text-blue-300',
  },
  {
    id: 'sendgrid',
    name: 'SendGrid',
    description: 'Email delivery service',
    tint: 'bg-purple-100 text-purple-600 dark:bg-purple-900/40 dark:text-purple-300',
  },
  { id: 'custom_smtp', name: 'Custom SMTP', description: 'Your own SMTP server', tint: 'bg-muted text-muted-foreground' },
];

export const GOOGLE_SMTP_HOST = 'smtp.gmail.com';
export const GOOGLE_APP_PASSWORD_HELP = 'https://support.google.com/accounts/answer/185833';
const SMTP_SUBMISSION_PORT = 587;

export const initialEmailSettings = (): EmailSettings => ({ ...DEFAULT_EMAIL_SETTINGS });

export const isSmtpProvider = (p: EmailProvider) => p === 'google_smtp' || p === 'custom_smtp';

// The record after choosing a provider: the provider's presets applied, `enabled` untouched.
export function chooseProvider(settings: EmailSettings, provider: ChosenProvider): EmailSettings {
  const next: EmailSettings = { ...settings, provider };
  if (provider === 'mailgun' || provider === 'sendgrid') {
    delete next.smtp_host;
    delete next.smtp_port;
  } else {
    if (provider === 'google_smtp') next.smtp_host = GOOGLE_SMTP_HOST;
    next.smtp_port = SMTP_SUBMISSION_PORT;
    next.smtp_use_tls = true;
  }
  return next;
}

// The port box's text as the record's port: a decimal integer, or absent.
export function withPort(settings: EmailSettings, text: string): EmailSettings {
  const next = { ...settings };
  const port = /^\s*\d+\s*$/.test(text) ? Number.parseInt(text, 10) : Number.NaN;
  if (Number.isSafeInteger(port)) next.smtp_port = port;
  else delete next.smtp_port;
  return next;
}

// Where the test mail goes: the sender address, else the user name; nothing when both are empty.
export function testRecipient(settings: EmailSettings): string | undefined {
  return settings.from_email || settings.smtp_username || undefined;
}

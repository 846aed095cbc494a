// The Email sub-tab: the provider grid, or the chosen provider's form with test and save.
import { ArrowLeftIcon, MailIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Switch } from '@/components/ui/switch';
import { cn } from '@/lib/utils';
import type { EmailSettings } from '@/types/records';
import { MessageBox, SecretInput, Spinner } from '../parts';
import { EMAIL_PROVIDERS, GOOGLE_APP_PASSWORD_HELP, isSmtpProvider, withPort, type ChosenProvider } from './emailSettings';
import type { EmailSettingsState } from './useEmailSettings';

type TextField = 'smtp_host' | 'smtp_username' | 'api_domain' | 'from_email' | 'from_name' | 'reply_to';

function Field({ id, label, hint, children }: { id: string; label: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="space-y-2">
      <Label htmlFor={id}>{label}</Label>
      {children}
      {hint && <p className="text-xs text-muted-foreground">{hint}</p>}
    </div>
  );
}

function ProviderIcon({ tint }: { tint: string }) {
  return (
    <div className={cn('flex size-10 shrink-0 items-center justify-center rounded-lg', tint)}>
      <MailIcon className="size-5" />
    </div>
  );
}

function ProviderGrid({ state }: { state: EmailSettingsState }) {
  const { settings } = state;
  return (
    <Card>
      <CardHeader>
        <CardTitle>Email Configuration</CardTitle>
        <CardDescription>Configure email sending for lead notifications and outreach</CardDescription>
      </CardHeader>
      <CardContent className="grid grid-cols-2 gap-4">
        {EMAIL_PROVIDERS.map((p) => {
          const configured = settings.provider === p.id;
          return (
            <button
              key={p.id}
              type="button"
              data-configured={configured || undefined}
              onClick={() => state.choose(p.id)}
              className={cn(
                'flex items-center gap-3 rounded-lg border p-4 text-left transition-colors',
                configured ? 'border-primary bg-primary/5' : 'border-dashed hover:bg-accent',
              )}
            >
              <ProviderIcon tint={p.tint} />
              <div>
                <div className="flex items-center gap-2 font-medium">
                  {p.name}
                  {configured && settings.enabled && <Badge variant="active">Active</Badge>}
                </div>
                <div className="text-sm text-muted-foreground">{configured ? 'Configured' : p.description}</div>
              </div>
            </button>
          );
        })}
      </CardContent>
    </Card>
  );
}

function ProviderForm({ state, provider }: { state: EmailSettingsState; provider: ChosenProvider }) {
  const { settings, edit, saving, testing } = state;
  const name = EMAIL_PROVIDERS.find((p) => p.id === provider)?.name ?? provider;
  const busy = saving || testing;
  const google = provider === 'google_smtp';
  const text = (field: TextField) => ({
    id: `email-${field}`,
    value: settings[field] ?? '',
    onChange: (e: { target: { value: string } }) => edit((s) => ({ ...s, [field]: e.target.value })),
  });
  const secret = (field: 'smtp_password' | 'api_key') => ({
    value: settings[field] ?? '',
    onChange: (value: string) => edit((s): EmailSettings => ({ ...s, [field]: value })),
  });

  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Button variant="ghost" size="icon-sm" aria-label="Back to providers" onClick={state.back}>
            <ArrowLeftIcon />
          </Button>
          {name} Configuration
          {settings.enabled && <Badge variant="active">Active</Badge>}
        </CardTitle>
        <CardDescription>Configure your {name} email settings</CardDescription>
      </CardHeader>
      <CardContent className="space-y-6">
        <div className="flex items-center justify-between rounded-lg border p-4">
          <div>
            <div className="text-sm font-medium">Enable Email Integration</div>
            <div className="text-sm text-muted-foreground">Allow sending emails through this provider</div>
          </div>
          <Switch
            aria-label="Enable Email Integration"
            checked={settings.enabled}
            onCheckedChange={(enabled) => edit((s) => ({ ...s, enabled }))}
          />
        </div>

        {!isSmtpProvider(provider) && (
          <div className="space-y-4">
            <Field id="email-api_key" label="API Key">
              <SecretInput id="email-api_key" label="API key" placeholder="Enter your API key" {...secret('api_key')} />
            </Field>
            {provider === 'mailgun' && (
              <Field id="email-api_domain" label="Domain" hint="Your Mailgun sending domain">
                <Input placeholder="mg.yourcompany.com" {...text('api_domain')} />
              </Field>
            )}
          </div>
        )}

        {isSmtpProvider(provider) && (
          <div className="space-y-4">
            <div className="grid grid-cols-2 gap-4">
              <Field id="email-smtp_host" label="SMTP Host">
                <Input placeholder="smtp.yourcompany.com" {...text('smtp_host')} />
              </Field>
              <Field id="email-smtp_port" label="SMTP Port">
                <Input
                  id="email-smtp_port"
                  type="number"
                  placeholder="587"
                  value={settings.smtp_port ?? ''}
                  onChange={(e) => edit((s) => withPort(s, e.target.value))}
                />
              </Field>
            </div>
            <Field id="email-smtp_username" label={google ? 'Email Address' : 'Username'}>
              <Input placeholder={google ? 'you@gmail.com' : 'username'} autoComplete="off" {...text('smtp_username')} />
            </Field>
            <Field
              id="email-smtp_password"
              label={google ? 'App Password' : 'Password'}
              hint={
                google && (
                  <>
                    Create an App Password in your Google Account settings.{' '}
                    <a href={GOOGLE_APP_PASSWORD_HELP} target="_blank" rel="noreferrer" className="text-primary underline">
                      Learn more
                    </a>
                  </>
                )
              }
            >
              <SecretInput
                id="email-smtp_password"
                label="password"
                placeholder={google ? 'Your Google App Password' : 'Password'}
                {...secret('smtp_password')}
              />
            </Field>
            <div className="flex items-center gap-3">
              <Switch
                id="email-smtp_use_tls"
                checked={settings.smtp_use_tls}
                onCheckedChange={(smtp_use_tls) => edit((s) => ({ ...s, smtp_use_tls }))}
              />
              <Label htmlFor="email-smtp_use_tls">Use TLS/STARTTLS</Label>
            </div>
          </div>
        )}

        <div className="space-y-4 border-t pt-6">
          <h3 className="text-sm font-semibold">Sender Information</h3>
          <div className="grid grid-cols-2 gap-4">
            <Field id="email-from_email" label="From Email">
              <Input type="email" placeholder="noreply@yourcompany.com" {...text('from_email')} />
            </Field>
            <Field id="email-from_name" label="From Name">
              <Input placeholder="Your Company Name" {...text('from_name')} />
            </Field>
          </div>
          <Field id="email-reply_to" label="Reply-To Email (optional)">
            <Input type="email" placeholder="support@yourcompany.com" {...text('reply_to')} />
          </Field>
        </div>

        <MessageBox message={state.message} />

        <div className="flex justify-end gap-2">
          <Button variant="outline" busy={busy} onClick={() => void state.test()}>
            {testing && <Spinner />}
            Test Connection
          </Button>
          <Button busy={busy} onClick={() => void state.save()}>
            {saving && <Spinner />}
            Save Settings
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}

export function EmailSettingsPanel({ state }: { state: EmailSettingsState }) {
  if (state.loading)
    return (
      <Card>
        <CardContent className="flex items-center justify-center gap-2 py-8 text-sm text-muted-foreground">
          <Spinner />
          Loading email settings...
        </CardContent>
      </Card>
    );
  return state.chosen ? <ProviderForm state={state} provider={state.chosen} /> : <ProviderGrid state={state} />;
}

// The Webhooks sub-tab: the organisation's webhooks, or the form that creates or edits one.
import { ArrowLeftIcon, CopyIcon, PlusIcon, Trash2Icon, WebhookIcon } from 'lucide-react';
import { useRef } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardAction, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Checkbox } from '@/components/ui/checkbox';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Switch } from '@/components/ui/switch';
import { useFocusHandOn } from '@/lib/focusHandOn';
import { WEBHOOK_EVENTS } from '@/store/defaults';
import type { Webhook } from '@/types/records';
import { MessageBox, SecretInput, Spinner } from '../parts';
import { useWebhookSettings, type WebhookSettingsState } from './useWebhookSettings';

const eventLabel = (id: string) => WEBHOOK_EVENTS.find((e) => e.id === id)?.label ?? id;

function WebhookRow({ webhook, state }: { webhook: Webhook; state: WebhookSettingsState }) {
  return (
    <div className="flex items-start justify-between gap-4 rounded-lg border p-4" data-testid="webhook-row">
      <div className="min-w-0 flex-1 space-y-1">
        <div className="flex items-center gap-2">
          <span className="min-w-0 truncate font-medium" title={webhook.name}>
            {webhook.name}
          </span>
          <Badge variant={webhook.enabled ? 'active' : 'secondary'}>{webhook.enabled ? 'Active' : 'Disabled'}</Badge>
          {webhook.last_status && (
            <Badge variant={webhook.last_status === 'success' ? 'active' : 'destructive'}>{webhook.last_status}</Badge>
          )}
        </div>
        <div className="truncate text-sm text-muted-foreground" title={webhook.url}>
          {webhook.url}
        </div>
        <div className="text-xs text-muted-foreground">Events: {webhook.events.map(eventLabel).join(', ')}</div>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <Button variant="ghost" size="sm" data-focus-home={state.returnTo === webhook.id || undefined} onClick={() => state.openForm(webhook)}>
          Edit
        </Button>
        <Button
          variant="ghost"
          size="icon-sm"
          className="text-destructive"
          aria-label={`Delete ${webhook.name}`}
          onClick={() => void state.remove(webhook)}
        >
          <Trash2Icon />
        </Button>
      </div>
    </div>
  );
}

function WebhookList({ state }: { state: WebhookSettingsState }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>Webhooks</CardTitle>
        <CardDescription>Send data to external services when events occur</CardDescription>
        <CardAction>
          <Button data-focus-home={state.returnTo === null || undefined} onClick={() => state.openForm(null)}>
            <PlusIcon />
            Add Webhook
          </Button>
        </CardAction>
      </CardHeader>
      <CardContent className="space-y-3">
        {state.webhooks.length === 0 ? (
          <div className="flex flex-col items-center py-8 text-center text-muted-foreground">
            <WebhookIcon className="mb-3 size-10 opacity-40" />
            <p className="font-medium">No webhooks configured</p>
            <p className="text-sm">Add webhooks to send lead data to external services</p>
          </div>
        ) : (
          state.webhooks.map((w) => <WebhookRow key={w.id} webhook={w} state={state} />)
        )}
      </CardContent>
    </Card>
  );
}

function WebhookFormCard({ state }: { state: WebhookSettingsState }) {
  const { form, editing } = state;
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Button variant="ghost" size="icon-sm" aria-label="Back to webhooks" onClick={state.close}>
            <ArrowLeftIcon />
          </Button>
          {editing ? 'Edit Webhook' : 'Create Webhook'}
        </CardTitle>
        <CardDescription>{editing ? 'Update webhook configuration' : 'Add a new webhook endpoint'}</CardDescription>
      </CardHeader>
      <CardContent className="space-y-6">
        {editing && (
          <div className="flex items-center justify-between rounded-lg border p-4">
            <div>
              <div className="text-sm font-medium">Enable Webhook</div>
              <div className="text-sm text-muted-foreground">Toggle to enable or disable this webhook</div>
            </div>
            <Switch aria-label="Enable Webhook" checked={state.enabled} onCheckedChange={state.setEnabled} />
          </div>
        )}
        <div className="space-y-2">
          <Label htmlFor="webhook-name">Name *</Label>
          <Input id="webhook-name" placeholder="My Webhook" value={form.name} onChange={(e) => state.update({ name: e.target.value })} />
        </div>
        <div className="space-y-2">
          <Label htmlFor="webhook-url">Webhook URL *</Label>
          <Input
            id="webhook-url"
            type="url"
            placeholder="https://api.example.com/webhook"
            value={form.url}
            onChange={(e) => state.update({ url: e.target.value })}
          />
          <p className="text-xs text-muted-foreground">The URL that will receive POST requests when events occur</p>
        </div>
        <div className="space-y-2">
          <Label htmlFor="webhook-secret">Signing Secret (optional)</Label>
          <div className="flex gap-2">
            <div className="flex-1">
              <SecretInput
                id="webhook-secret"
                label="secret"
                placeholder="Enter or generate a secret"
                value={form.secret}
                onChange={(secret) => state.update({ secret })}
                extra={
                  form.secret !== '' && (
                    <button
                      type="button"
                      aria-label="Copy secret"
                      className="rounded p-1.5 text-muted-foreground hover:text-foreground"
                      onClick={state.copySecret}
                    >
                      <CopyIcon className="size-4" />
                    </button>
                  )
                }
              />
            </div>
            <Button variant="outline" onClick={state.generate}>
              Generate
            </Button>
          </div>
          <p className="text-xs text-muted-foreground">Used to sign payloads so you can verify they came from us</p>
        </div>
        <div className="space-y-2">
          <Label>Events to trigger *</Label>
          {WEBHOOK_EVENTS.map((event) => {
            const checked = form.events.includes(event.id);
            return (
              // The whole row toggles; the checkbox itself only shows the state.
              <div
                key={event.id}
                role="presentation"
                className="flex cursor-pointer items-start gap-3 rounded-lg border p-3 hover:bg-accent"
                onClick={() => state.toggleEvent(event.id)}
              >
                <Checkbox
                  aria-label={event.label}
                  checked={checked}
                  onClick={(e) => e.stopPropagation()}
                  onCheckedChange={() => state.toggleEvent(event.id)}
                />
                <div>
                  <div className="text-sm font-medium">{event.label}</div>
                  <div className="text-xs text-muted-foreground">{event.description}</div>
                </div>
              </div>
            );
          })}
        </div>
        <MessageBox message={state.message} />
        <div className="flex items-center gap-2 border-t pt-6">
          <Button variant="outline" onClick={state.close}>
            Cancel
          </Button>
          <Button variant="outline" disabled={!state.canTest} busy={state.testing} onClick={() => void state.test()}>
            {state.testing && <Spinner />}
            Test URL
          </Button>
          <Button className="ml-auto" disabled={!state.canSave} busy={state.saving} onClick={() => void state.save()}>
            {state.saving && <Spinner />}
            {editing ? 'Update Webhook' : 'Create Webhook'}
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}

// The form's Cancel, save and back hand the focus to the list's resting place: the row of the
// webhook just saved or edited (its Edit), else Add Webhook.
export function WebhookSettings() {
  const state = useWebhookSettings();
  const root = useRef<HTMLDivElement>(null);
  useFocusHandOn(() => root.current);
  return (
    <div ref={root}>
      {state.loading ? (
        <Card>
          <CardContent className="flex items-center justify-center gap-2 py-8 text-sm text-muted-foreground">
            <Spinner />
            Loading webhooks...
          </CardContent>
        </Card>
      ) : state.open ? (
        <WebhookFormCard state={state} />
      ) : (
        <WebhookList state={state} />
      )}
    </div>
  );
}

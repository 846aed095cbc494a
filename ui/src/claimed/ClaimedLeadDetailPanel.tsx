import {
  AlertTriangleIcon,
  CalendarIcon,
  CheckIcon,
  ExternalLinkIcon,
  HandshakeIcon,
  Loader2Icon,
  MailIcon,
  MailOpenIcon,
  MessageSquareIcon,
  PhoneIcon,
  ReplyIcon,
  SaveIcon,
  ShieldCheckIcon,
  ShieldIcon,
  ShieldOffIcon,
  SparklesIcon,
  XIcon,
} from 'lucide-react';
import { useCallback, useRef, type ReactNode, type Ref } from 'react';
import { mailtoHref, telHref, webUrl } from '@/app/externalLinks';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { NumbersWhole } from '@/components/ui/numbers-whole';
import { Skeleton } from '@/components/ui/skeleton';
import { Switch } from '@/components/ui/switch';
import { Textarea } from '@/components/ui/textarea';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { useCommands } from '@/lib/CommandsContext';
import { useFocusHandOn } from '@/lib/focusHandOn';
import { formatDate, formatDateTime, formatFullName } from '@/lib/format';
import { cn } from '@/lib/utils';
import { formatAddressBlock, textOf, titleCaseAddress } from './format';
import type { ClaimedLeadWithLead, OutreachFlag } from './types';
import { useClaimedLeadPanel } from './useClaimedLeadPanel';

function FieldRow({ label, value }: { label: string; value: ReactNode }) {
  const empty = value === null || value === undefined || value === '';
  return (
    <div className="flex justify-between gap-4 py-1 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className="max-w-[60%] break-words text-right">{empty ? '-' : value}</span>
    </div>
  );
}

function Section({ title, className, children }: { title: ReactNode; className?: string; children: ReactNode }) {
  return (
    <section className={cn('rounded-lg border p-3', className)}>
      <h3 className="mb-2 flex items-center gap-2 text-sm font-semibold">{title}</h3>
      {children}
    </section>
  );
}

const FLAG_ROWS: { flag: OutreachFlag; label: string; icon: ReactNode }[] = [
  { flag: 'mailed', label: 'Mailed', icon: <MailIcon /> },
  { flag: 'emailed', label: 'Emailed', icon: <MailOpenIcon /> },
  { flag: 'texted', label: 'Texted', icon: <MessageSquareIcon /> },
  { flag: 'responded', label: 'Responded', icon: <ReplyIcon /> },
  { flag: 'hired', label: 'Hired', icon: <HandshakeIcon /> },
];

const filled = (value: unknown) => typeof value === 'string' && value.trim() !== '';

// The right-hand panel of one claimed lead; `record` is the row as it was when opened, shown
// until the lead's details come (the panel then shows them, refreshed after each change).
export function ClaimedLeadDetailPanel({
  record,
  onClose,
  className,
  ref,
}: {
  record: ClaimedLeadWithLead;
  onClose: () => void;
  className?: string;
  // Takes the focus when the lead opens.
  ref?: Ref<HTMLElement>;
}) {
  const panel = useClaimedLeadPanel(record);
  const commands = useCommands();
  const box = useRef<HTMLElement | null>(null);
  const boxRef = useCallback(
    (element: HTMLElement | null) => {
      box.current = element;
      if (typeof ref === 'function') ref(element);
      else if (ref) ref.current = element;
    },
    [ref],
  );
  // Save Notes hands the focus to the notes box, Enrich Lead to Validate Address, else the panel takes it.
  useFocusHandOn(() => box.current);
  const data = panel.details.data;
  const claim = panel.claim;
  const lead = claim.lead;
  const enriched = claim.enriched;
  const validated = claim.validated;
  const hasContact =
    enriched &&
    !!lead &&
    [lead.defendant_street, lead.defendant_city, lead.defendant_phone, lead.defendant_email].some(filled);
  const hasValidated =
    validated &&
    lead?.defendant_address_validated === true &&
    (filled(lead.defendant_validated_street) || filled(lead.defendant_validated_city));
  const deliverability = textOf(lead?.defendant_address_deliverability_status);
  const phone = textOf(lead?.defendant_phone);
  const email = textOf(lead?.defendant_email);
  const docketSheet = webUrl(textOf(lead?.docket_sheet_url));

  const enrichBadge = hasContact ? (
    <Badge className="border-transparent bg-green-100 text-green-800">
      <CheckIcon />
      Enriched
    </Badge>
  ) : enriched ? (
    <Badge variant="outline" className="text-muted-foreground">
      Not Found
    </Badge>
  ) : (
    <Badge variant="secondary">Not Enriched</Badge>
  );

  const flagRow = ({ flag, label, icon }: (typeof FLAG_ROWS)[number]) => (
    <label key={flag} className="flex cursor-pointer items-center justify-between py-1.5 text-sm">
      <span className="flex items-center gap-2 [&_svg]:size-4 [&_svg]:text-muted-foreground">
        {icon}
        {label}
      </span>
      <Switch
        aria-label={label}
        checked={panel.switches[flag]}
        busy={panel.updating.has(flag)}
        onCheckedChange={(value) => void panel.setFlag(flag, value)}
      />
    </label>
  );

  return (
    <aside
      ref={boxRef}
      tabIndex={-1}
      className={cn('flex h-full w-[420px] shrink-0 flex-col border-l bg-background outline-none', className)}
      data-testid="claimed-lead-panel"
      aria-label="Claimed lead"
    >
      <header className="flex items-center gap-2 border-b px-4 py-3">
        <span className="min-w-0 flex-1 truncate font-bold" title={record.docket_number}>
          {record.docket_number}
        </span>
        {enrichBadge}
        <Button variant="ghost" size="icon-sm" onClick={onClose} aria-label="Close panel">
          <XIcon />
        </Button>
      </header>
      <div className="flex-1 space-y-3 overflow-y-auto p-4">
        {panel.details.isPending ? (
          <>
            <Skeleton className="h-24 w-full bg-muted" />
            <Skeleton className="h-24 w-full bg-muted" />
            <Skeleton className="h-24 w-full bg-muted" />
          </>
        ) : panel.details.isError ? (
          <p className="py-8 text-center text-sm text-destructive">Failed to load lead details</p>
        ) : (
          <>
            <Section title="Claim Information">
              <FieldRow label="Lead ID" value={record.lead_id} />
              <div className="flex items-center gap-2 py-1 text-sm">
                <CalendarIcon className="size-4 text-muted-foreground" />
                <span className="text-muted-foreground">Claimed:</span>
                <span>{formatDateTime(record.claimed_at)}</span>
              </div>
              {claim.enriched && claim.enriched_at && (
                <div className="flex items-center gap-2 py-1 text-sm">
                  <SparklesIcon className="size-4 text-success" />
                  <span className="text-muted-foreground">Enriched:</span>
                  <span>{formatDateTime(claim.enriched_at)}</span>
                </div>
              )}
              {panel.storedNotes && (
                <p className="mt-2 whitespace-pre-wrap rounded-md bg-muted p-2 text-sm [overflow-wrap:anywhere]">{panel.storedNotes}</p>
              )}
            </Section>

            <Section title="Notes">
              <Textarea
                data-focus-key="notes"
                className="min-h-[80px]"
                placeholder="Add notes about this lead..."
                value={panel.notes}
                onChange={(event) => panel.setNotes(event.target.value)}
              />
              {panel.dirty && (
                <Button
                  data-focus-next="notes"
                  className="mt-2 w-full"
                  size="sm"
                  busy={panel.saving}
                  onClick={() => void panel.saveNotes()}
                >
                  {panel.saving ? <Loader2Icon className="animate-spin" /> : <SaveIcon />}
                  {panel.saving ? 'Saving...' : 'Save Notes'}
                </Button>
              )}
            </Section>

            <Section title="Outreach & Outcome">
              <p className="text-xs font-medium uppercase tracking-wide text-muted-foreground">Outreach</p>
              {FLAG_ROWS.slice(0, 3).map(flagRow)}
              <hr className="my-2" />
              <p className="text-xs font-medium uppercase tracking-wide text-muted-foreground">Outcome</p>
              {FLAG_ROWS.slice(3).map(flagRow)}
            </Section>

            {lead && (
              <>
                <Section title="Case Information">
                  <FieldRow label="Caption" value={textOf(lead.case_caption)} />
                  <FieldRow label="Type" value={textOf(lead.case_type)} />
                  <FieldRow label="Status" value={textOf(lead.case_status)} />
                  <FieldRow label="County" value={textOf(lead.county)} />
                  <FieldRow label="Court" value={textOf(lead.court_office) && <NumbersWhole text={textOf(lead.court_office)!} />} />
                  <FieldRow label="Filing Date" value={formatDate(textOf(lead.filing_date))} />
                  {docketSheet && (
                    <Button
                      variant="secondary"
                      size="sm"
                      className="mt-2 w-full"
                      onClick={() => void commands.openUrl(docketSheet).catch((e) => console.error('Failed to open docket sheet:', e))}
                    >
                      <ExternalLinkIcon />
                      Docket Sheet
                    </Button>
                  )}
                </Section>

                <Section title="Defendant">
                  <FieldRow
                    label="Name"
                    value={formatFullName(
                      textOf(lead.defendant_first_name),
                      textOf(lead.defendant_middle_name),
                      textOf(lead.defendant_last_name),
                      textOf(lead.defendant_suffix),
                    )}
                  />
                  {filled(lead.dob) && <FieldRow label="DOB" value={textOf(lead.dob)} />}
                  {enriched && phone && (
                    <a href={telHref(phone)} className="flex items-center gap-2 py-1 text-sm text-primary hover:underline">
                      <PhoneIcon className="size-4" />
                      {phone}
                    </a>
                  )}
                  {enriched && email && (
                    <a href={mailtoHref(email)} className="flex items-center gap-2 py-1 text-sm text-primary hover:underline">
                      <MailIcon className="size-4" />
                      {email}
                    </a>
                  )}
                </Section>

                <Section
                  title={
                    <>
                      Docket Address <span className="text-xs font-normal text-muted-foreground">(from court records)</span>
                    </>
                  }
                >
                  <p className="whitespace-pre-line text-sm" data-testid="docket-address">
                    {formatAddressBlock(
                      null,
                      textOf(lead.defendant_docket_city),
                      textOf(lead.defendant_docket_state),
                      textOf(lead.defendant_docket_zip),
                    )}
                  </p>
                </Section>

                <Section
                  className={hasContact ? 'border-green-500' : enriched ? 'border-orange-400' : 'border-dashed'}
                  title={
                    <>
                      Enriched Address
                      {hasContact ? (
                        <Badge className="border-transparent bg-green-100 text-green-800">
                          <CheckIcon />
                          Available
                        </Badge>
                      ) : enriched ? (
                        <Badge variant="outline">Not Found</Badge>
                      ) : (
                        <Badge variant="secondary">Not Enriched</Badge>
                      )}
                    </>
                  }
                >
                  {hasContact ? (
                    <>
                      <p className="whitespace-pre-line text-sm" data-testid="enriched-address">
                        {formatAddressBlock(
                          titleCaseAddress(textOf(lead.defendant_street)),
                          titleCaseAddress(textOf(lead.defendant_city)),
                          textOf(lead.defendant_state)?.toUpperCase(),
                          textOf(lead.defendant_zip)?.split('-')[0],
                        )}
                      </p>
                      {(phone || email) && <hr className="my-2" />}
                      {phone && (
                        <p className="flex items-center gap-2 text-sm">
                          <PhoneIcon className="size-4 text-muted-foreground" />
                          {phone}
                        </p>
                      )}
                      {email && (
                        <p className="flex items-center gap-2 text-sm">
                          <MailIcon className="size-4 text-muted-foreground" />
                          {email}
                        </p>
                      )}
                    </>
                  ) : enriched ? (
                    <p className="text-center text-sm text-muted-foreground">No address data found for this defendant.</p>
                  ) : (
                    <div className="space-y-2">
                      <p className="text-sm text-muted-foreground">Full address and contact info not yet available.</p>
                      {panel.enrichError && (
                        <p className="text-xs text-destructive" role="alert">
                          {panel.enrichError}
                        </p>
                      )}
                      <Button
                        data-focus-next="validate"
                        size="sm"
                        className="w-full"
                        busy={panel.enriching}
                        onClick={() => void panel.enrich()}
                      >
                        {panel.enriching ? <Loader2Icon className="animate-spin" /> : <SparklesIcon />}
                        {panel.enriching ? 'Enriching...' : 'Enrich Lead'}
                      </Button>
                    </div>
                  )}
                </Section>

                {hasContact && (
                  <ValidatedCard
                    lead={lead}
                    validated={validated}
                    hasValidated={hasValidated}
                    deliverability={deliverability}
                    error={panel.validateError}
                    running={panel.validating}
                    onValidate={() => void panel.validate()}
                  />
                )}

                {data && data.charges?.length > 0 && (
                  <Section title={`Charges (${data.charges.length})`}>
                    {data.charges.slice(0, 3).map((charge) => (
                      <div key={charge.id} className="py-1 text-sm">
                        <div className="font-medium">{charge.description || charge.statute || 'Unknown Charge'}</div>
                        {charge.grade && <div className="text-xs text-muted-foreground">Grade: {charge.grade}</div>}
                      </div>
                    ))}
                    {data.charges.length > 3 && (
                      <p className="text-xs text-muted-foreground">+{data.charges.length - 3} more charges</p>
                    )}
                  </Section>
                )}

                {data && data.events?.length > 0 && (
                  <Section title="Upcoming Events">
                    {data.events.slice(0, 3).map((event) => (
                      <div key={event.id} className="py-1 text-sm">
                        <div className="font-medium">{event.event_type || 'Event'}</div>
                        <div className="text-xs text-muted-foreground">
                          {formatDate(event.event_date)}
                          {event.event_time ? ` at ${event.event_time}` : ''}
                        </div>
                      </div>
                    ))}
                    {data.events.length > 3 && (
                      <p className="text-xs text-muted-foreground">+{data.events.length - 3} more events</p>
                    )}
                  </Section>
                )}
              </>
            )}
          </>
        )}
      </div>
    </aside>
  );
}

type LeadRecord = NonNullable<ClaimedLeadWithLead['lead']>;

function ValidatedCard({
  lead,
  validated,
  hasValidated,
  deliverability,
  error,
  running,
  onValidate,
}: {
  lead: LeadRecord;
  validated: boolean;
  hasValidated: boolean;
  deliverability: string | undefined;
  error: string | null;
  running: boolean;
  onValidate: () => void;
}) {
  let badge: ReactNode;
  let border: string;
  if (hasValidated && deliverability === 'suspect') {
    border = 'border-yellow-500';
    badge = (
      <Tooltip>
        <TooltipTrigger asChild>
          <Badge className="border-transparent bg-yellow-100 text-yellow-800">
            <AlertTriangleIcon />
            Suspect
          </Badge>
        </TooltipTrigger>
        <TooltipContent className="max-w-xs">
          This address may have delivery issues. Common reasons include mismatched street suffix, ambiguous unit info, or
          inconsistent city/state data.
        </TooltipContent>
      </Tooltip>
    );
  } else if (hasValidated && lead.defendant_address_deliverable === true) {
    border = 'border-green-500';
    badge = (
      <Badge className="border-transparent bg-green-100 text-green-800">
        <ShieldCheckIcon />
        Deliverable
      </Badge>
    );
  } else if (hasValidated) {
    border = 'border-red-500';
    badge = (
      <Badge variant="destructive">
        <ShieldOffIcon />
        Undeliverable
      </Badge>
    );
  } else if (validated) {
    border = 'border-dashed';
    badge = (
      <Badge variant="outline" className="text-muted-foreground">
        Validation Failed
      </Badge>
    );
  } else {
    border = 'border-dashed';
    badge = <Badge variant="secondary">Not Validated</Badge>;
  }

  return (
    <Section
      className={border}
      title={
        <>
          Validated Address
          <Tooltip>
            <TooltipTrigger asChild>
              <Badge variant="outline">CASS-Certified™</Badge>
            </TooltipTrigger>
            <TooltipContent className="max-w-xs">
              USPS CASS-Certified™ validation ensures addresses meet postal standards for maximum deliverability.
            </TooltipContent>
          </Tooltip>
          {badge}
        </>
      }
    >
      {hasValidated ? (
        <>
          <p className="whitespace-pre-line text-sm" data-testid="validated-address">
            {formatAddressBlock(
              textOf(lead.defendant_validated_street),
              textOf(lead.defendant_validated_city),
              textOf(lead.defendant_validated_state),
              textOf(lead.defendant_validated_zip),
              textOf(lead.defendant_validated_zip4),
            )}
          </p>
          {deliverability === 'undeliverable' && (
            <p className="mt-2 text-xs text-destructive">
              ⚠️ This address cannot receive mail. Consider verifying the address before mailing.
            </p>
          )}
          {deliverability === 'suspect' && (
            <p className="mt-2 text-xs text-warning">⚠️ This address may have delivery issues. Verify the address format before mailing.</p>
          )}
        </>
      ) : validated ? (
        <p className="text-sm text-muted-foreground">Address validation could not be completed.</p>
      ) : (
        <div className="space-y-2">
          <p className="text-sm text-muted-foreground">Verify this address is deliverable before mailing.</p>
          {error && (
            <p className="text-xs text-destructive" role="alert">
              {error}
            </p>
          )}
          <Button
            data-focus-key="validate"
            variant="outline"
            size="sm"
            className="w-full"
            busy={running}
            onClick={onValidate}
          >
            {running ? <Loader2Icon className="animate-spin" /> : <ShieldIcon />}
            {running ? 'Validating...' : 'Validate Address'}
          </Button>
        </div>
      )}
    </Section>
  );
}

// The right-hand panel of the Lead Explorer: one catalogue lead in full, with its charges,
// calendar events and docket entries in tabs. It reads only; the three lists load together.
import { useQuery } from '@tanstack/react-query';
import {
  BriefcaseIcon,
  Building2Icon,
  ExternalLinkIcon,
  MailIcon,
  MapPinIcon,
  PhoneIcon,
  ScaleIcon,
  ShieldIcon,
  UserIcon,
  XIcon,
} from 'lucide-react';
import type { ReactNode, Ref } from 'react';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card';
import { NumbersWhole } from '@/components/ui/numbers-whole';
import { Skeleton } from '@/components/ui/skeleton';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { chargeGradeClasses, formatCurrency, formatDate, formatFullName } from '@/lib/format';
import { cn } from '@/lib/utils';
import { explorerKeys, useExplorerApi } from './api';
import { isCriminalSide } from './filterModel';
import type { LeadRecord } from './types';

// Only web addresses go to the system browser; anything else in the record is ignored.
export function webUrl(value: string | null | undefined): string | null {
  if (!value) return null;
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

function useLeadLists(leadId: number) {
  const api = useExplorerApi();
  const charges = useQuery({ queryKey: explorerKeys.leadCharges(leadId), queryFn: () => api.getLeadCharges(leadId) });
  const events = useQuery({ queryKey: explorerKeys.leadEvents(leadId), queryFn: () => api.getLeadEvents(leadId) });
  const docket = useQuery({ queryKey: explorerKeys.docketEntries(leadId), queryFn: () => api.getDocketEntries(leadId) });
  return { charges, events, docket };
}

const counted = (label: string, items: unknown[] | undefined) => (items && items.length > 0 ? `${label} (${items.length})` : label);

function Row({ label, children }: { label: string; children: ReactNode }) {
  const empty = children === null || children === undefined || children === '';
  return (
    <div className="flex gap-2 text-sm">
      <span className="w-24 shrink-0 text-muted-foreground">{label}</span>
      <span className="min-w-0 break-words">{empty ? '-' : children}</span>
    </div>
  );
}

function IconLine({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <div className="flex items-center gap-2 text-sm [&_svg]:size-4 [&_svg]:shrink-0 [&_svg]:text-muted-foreground">
      {icon}
      <span className="min-w-0 break-words">{children}</span>
    </div>
  );
}

function Section({ title, icon, className, children }: { title: string; icon?: ReactNode; className?: string; children: ReactNode }) {
  return (
    <Card className={cn('gap-3 py-4', className)}>
      <CardHeader className="px-4">
        <CardTitle className="flex items-center gap-2 text-sm [&_svg]:size-4">
          {icon}
          {title}
        </CardTitle>
      </CardHeader>
      <CardContent className="space-y-2 px-4">{children}</CardContent>
    </Card>
  );
}

function Contact({ phone, email }: { phone?: string | null; email?: string | null }) {
  return (
    <>
      {phone && (
        <IconLine icon={<PhoneIcon />}>
          <a className="text-link hover:underline" href={`tel:${phone}`}>
            {phone}
          </a>
        </IconLine>
      )}
      {email && (
        <IconLine icon={<MailIcon />}>
          <a className="text-link hover:underline" href={`mailto:${email}`}>
            {email}
          </a>
        </IconLine>
      )}
    </>
  );
}

function Attorney({ title, name, firm, phone }: { title: string; name?: string | null; firm?: string | null; phone?: string | null }) {
  if (!name && !firm) return null;
  return (
    <Section title={title} icon={<BriefcaseIcon />}>
      {name && <Row label="Name">{name}</Row>}
      {firm && <IconLine icon={<Building2Icon />}>{firm}</IconLine>}
      <Contact phone={phone} />
    </Section>
  );
}

function InfoTab({ lead, onOpenUrl }: { lead: LeadRecord; onOpenUrl: (url: string) => void }) {
  const criminal = isCriminalSide(lead.case_type);
  const docketSheet = webUrl(lead.docket_sheet_url);
  const courtSummary = criminal ? webUrl(lead.court_summary_url) : null;
  const plaintiffName = `${lead.plaintiff_first_name ?? ''} ${lead.plaintiff_last_name ?? ''}`.trim();
  return (
    <div className="space-y-3">
      <Section title="Case Information">
        <Row label="Caption">{lead.case_caption}</Row>
        <Row label="Type">{lead.case_type}</Row>
        <Row label="Status">{lead.case_status}</Row>
        <Row label="County">{lead.county}</Row>
        <Row label="Court">{lead.court_office && <NumbersWhole text={lead.court_office} />}</Row>
        <Row label="Filing Date">{formatDate(lead.filing_date)}</Row>
        {typeof lead.claim_amount === 'number' && lead.claim_amount !== 0 && (
          <Row label="Claim Amount">{formatCurrency(lead.claim_amount / 100)}</Row>
        )}
        {lead.otn && <Row label="OTN">{lead.otn}</Row>}
        {lead.complaint_number && <Row label="Complaint #">{lead.complaint_number}</Row>}
        {lead.incident_number && <Row label="Incident #">{lead.incident_number}</Row>}
        {lead.township && <IconLine icon={<MapPinIcon />}>{lead.township}</IconLine>}
        {lead.arresting_agency && <IconLine icon={<ShieldIcon />}>{lead.arresting_agency}</IconLine>}
        {(docketSheet || courtSummary) && (
          // The two buttons share a line while both fit and stack otherwise.
          <div className="flex flex-wrap gap-2 pt-2">
            {docketSheet && (
              <Button variant="secondary" size="sm" className="flex-1" onClick={() => onOpenUrl(docketSheet)}>
                <ExternalLinkIcon />
                Docket Sheet
              </Button>
            )}
            {courtSummary && (
              <Button variant="secondary" size="sm" className="flex-1" onClick={() => onOpenUrl(courtSummary)}>
                <ExternalLinkIcon />
                Court Summary
              </Button>
            )}
          </div>
        )}
      </Section>

      <Section title="Defendant" icon={<UserIcon />}>
        <Row label="Name">
          {formatFullName(lead.defendant_first_name, lead.defendant_middle_name, lead.defendant_last_name, lead.defendant_suffix)}
        </Row>
        {lead.dob && <Row label="DOB">{lead.dob}</Row>}
        {lead.defendant_sex && <Row label="Sex">{lead.defendant_sex}</Row>}
        {lead.defendant_race && <Row label="Race">{lead.defendant_race}</Row>}
        <Contact phone={lead.defendant_phone} email={lead.defendant_email} />
      </Section>

      <Section title="Plaintiff" icon={<ScaleIcon />}>
        <Row label={lead.plaintiff_is_organization === true ? 'Organization' : 'Name'}>{plaintiffName}</Row>
        <Contact phone={lead.plaintiff_phone} email={lead.plaintiff_email} />
      </Section>

      <Attorney
        title="Defense Attorney"
        name={lead.defendant_attorney_name}
        firm={lead.defendant_attorney_firm}
        phone={lead.defendant_attorney_phone}
      />
      <Attorney
        title="Plaintiff Attorney"
        name={lead.plaintiff_attorney_name}
        firm={lead.plaintiff_attorney_firm}
        phone={lead.plaintiff_attorney_phone}
      />

      {lead.next_hearing_date && (
        <Section title="Next Event" className="border-amber-200 bg-amber-50 dark:border-amber-900 dark:bg-amber-950/30">
          {lead.next_hearing_type && <p className="text-sm text-muted-foreground">{lead.next_hearing_type}</p>}
          <p className="text-sm font-medium">
            {formatDate(lead.next_hearing_date)} @ {lead.next_hearing_time ?? ''}
          </p>
        </Section>
      )}
    </div>
  );
}

function Placeholders({ count }: { count: number }) {
  return (
    <div className="space-y-2">
      {Array.from({ length: count }, (_, i) => (
        <Skeleton key={i} className="h-16 w-full" data-testid="panel-skeleton" />
      ))}
    </div>
  );
}

const Empty = ({ text }: { text: string }) => <p className="py-6 text-center text-sm text-muted-foreground">{text}</p>;

export function LeadDetailPanel({
  lead,
  onClose,
  className,
  ref,
}: {
  lead: LeadRecord;
  onClose: () => void;
  className?: string;
  // Takes the focus when the lead opens.
  ref?: Ref<HTMLElement>;
}) {
  const api = useExplorerApi();
  const { charges, events, docket } = useLeadLists(lead.id);
  const criminal = isCriminalSide(lead.case_type);
  // A link that cannot be opened changes nothing and shows nothing.
  const openUrl = (url: string) => void api.openUrl(url).catch((error) => console.error('Failed to open link:', error));

  return (
    // Long words wrap and the tab labels sit close, so nothing scrolls sideways.
    <aside
      ref={ref}
      tabIndex={-1}
      aria-label={`Lead ${lead.docket_number}`}
      className={cn('flex w-[360px] shrink-0 flex-col border-l outline-none [overflow-wrap:anywhere] 2xl:w-[420px]', className)}
      data-testid="lead-detail-panel"
    >
      <div className="flex items-center justify-between gap-2 border-b px-4 py-3">
        <h2 className="truncate font-semibold" title={lead.docket_number}>
          {lead.docket_number}
        </h2>
        <Button variant="ghost" size="icon-sm" aria-label="Close lead" onClick={onClose}>
          <XIcon />
        </Button>
      </div>
      <Tabs key={lead.id} defaultValue="info" className="min-h-0 flex-1 px-4 py-3">
        <TabsList className="w-full [&>*]:px-1">
          <TabsTrigger value="info">Info</TabsTrigger>
          {criminal && <TabsTrigger value="charges">{counted('Charges', charges.data)}</TabsTrigger>}
          <TabsTrigger value="events">{counted('Events', events.data)}</TabsTrigger>
          <TabsTrigger value="docket">{counted('Docket', docket.data)}</TabsTrigger>
        </TabsList>

        <TabsContent value="info" className="overflow-y-auto">
          <InfoTab lead={lead} onOpenUrl={openUrl} />
        </TabsContent>

        {criminal && (
          <TabsContent value="charges" className="overflow-y-auto">
            {charges.isLoading ? (
              <Placeholders count={3} />
            ) : !charges.data?.length ? (
              <Empty text="No charges found" />
            ) : (
              <div className="space-y-2">
                {charges.data.map((charge) => (
                  <div
                    key={charge.id}
                    data-testid="charge-card"
                    className={cn('rounded-md border p-3', charge.is_lead_charge && 'border-blue-400 bg-blue-50 dark:bg-blue-950/30')}
                  >
                    <div className="flex items-start justify-between gap-2">
                      <p className="text-sm font-medium">{charge.description}</p>
                      {charge.grade && (
                        <span
                          className={cn('shrink-0 whitespace-nowrap rounded px-1.5 py-0.5 text-xs font-medium', chargeGradeClasses(charge.grade))}
                        >
                          {charge.grade}
                        </span>
                      )}
                    </div>
                    {charge.statute && <p className="text-xs text-muted-foreground">{charge.statute}</p>}
                    {charge.disposition && (
                      <p className="mt-1 text-xs">
                        {charge.disposition}
                        {charge.disposition_date && ` (${formatDate(charge.disposition_date)})`}
                      </p>
                    )}
                  </div>
                ))}
              </div>
            )}
          </TabsContent>
        )}

        <TabsContent value="events" className="overflow-y-auto">
          {events.isLoading ? (
            <Placeholders count={3} />
          ) : !events.data?.length ? (
            <Empty text="No events found" />
          ) : (
            <div className="space-y-2">
              {events.data.map((event) => (
                <div key={event.id} className="rounded-md border p-3">
                  <div className="flex items-start justify-between gap-2">
                    <p className="text-sm font-medium">{event.event_type}</p>
                    <span className="text-xs text-muted-foreground">{formatDate(event.event_date)}</span>
                  </div>
                  {event.event_time && <p className="text-xs text-muted-foreground">{event.event_time}</p>}
                  {event.location && <p className="text-xs text-muted-foreground">{event.location}</p>}
                </div>
              ))}
            </div>
          )}
        </TabsContent>

        <TabsContent value="docket" className="overflow-y-auto">
          {docket.isLoading ? (
            <Placeholders count={5} />
          ) : !docket.data?.length ? (
            <Empty text="No docket entries found" />
          ) : (
            <div className="space-y-2">
              {docket.data.map((entry) => (
                <div key={entry.id} className="rounded-md border p-3">
                  <div className="flex justify-between gap-2 text-xs text-muted-foreground">
                    <span>{formatDate(entry.filed_date)}</span>
                    {entry.filer && <span>{entry.filer}</span>}
                  </div>
                  <p className="mt-1 text-sm">{entry.entry_text}</p>
                  {entry.applies_to && <p className="mt-1 text-xs text-muted-foreground">Applies to: {entry.applies_to}</p>}
                </div>
              ))}
            </div>
          )}
        </TabsContent>
      </Tabs>
    </aside>
  );
}

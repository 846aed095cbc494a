// The AI Letter Generator screen: the generate form and the placeholder list, the preview with
// copy and Word download, and the recent generations. Letters and errors are shown as text.
import {
  CheckCircle2Icon,
  CheckIcon,
  ClockIcon,
  CopyIcon,
  DownloadIcon,
  FileTextIcon,
  HistoryIcon,
  Loader2Icon,
  SparklesIcon,
  XCircleIcon,
} from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Label } from '@/components/ui/label';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Skeleton } from '@/components/ui/skeleton';
import { Switch } from '@/components/ui/switch';
import { Textarea } from '@/components/ui/textarea';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { useCommands } from '@/lib/CommandsContext';
import { createdAtText, letterLabel } from './history';
import { downloadLetter } from './letterDocx';
import { useDefaultPrompts, useGenerateLetter, useGenerationHistory, usePlaceholders } from './useLetters';

const FALLBACK_PROMPT = 'Generate a professional letter template with mail merge placeholders.';

function LetterGeneratorForm({
  onGenerated,
  onCaseTypeChange,
}: {
  onGenerated: (text: string) => void;
  onCaseTypeChange: (caseType: string) => void;
}) {
  const prompts = useDefaultPrompts();
  const generate = useGenerateLetter();
  const [templateId, setTemplateId] = useState('dui');
  const [customize, setCustomize] = useState(false);
  const [customPrompt, setCustomPrompt] = useState('');
  const [failure, setFailure] = useState<string | null>(null);
  const templates = prompts.data ?? [];
  const selected = templates.find((t) => t.id === templateId);

  if (prompts.isLoading) {
    return (
      <Card>
        <CardHeader>
          <CardTitle>Generate Letter</CardTitle>
        </CardHeader>
        <CardContent className="space-y-3">
          <Skeleton className="h-9 w-full" />
          <Skeleton className="h-28 w-full" />
          <Skeleton className="h-9 w-full" />
        </CardContent>
      </Card>
    );
  }

  const choose = (id: string) => {
    setTemplateId(id);
    const template = templates.find((t) => t.id === id);
    if (template) {
      setCustomPrompt(template.prompt);
      onCaseTypeChange(template.case_type);
    }
  };

  const toggle = (on: boolean) => {
    setCustomize(on);
    if (on && customPrompt === '' && selected) setCustomPrompt(selected.prompt);
  };

  const run = async () => {
    setFailure(null);
    const prompt = customize && customPrompt.trim() !== '' ? customPrompt : (selected?.prompt ?? FALLBACK_PROMPT);
    try {
      const result = await generate.mutateAsync({
        prompt,
        case_type: selected?.case_type ?? 'General',
        template_id: customize ? 'custom' : templateId,
      });
      if (result.content !== '') onGenerated(result.content);
    } catch (error) {
      console.error('Generation failed:', error);
      setFailure(error instanceof Error ? error.message : 'Failed to generate letter. Please try again.');
    }
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <SparklesIcon className="size-4" />
          Generate Letter
        </CardTitle>
      </CardHeader>
      <CardContent className="space-y-4">
        <div className="space-y-2">
          <Label htmlFor="letter-type">Letter Type</Label>
          <Select value={templateId} onValueChange={choose}>
            <SelectTrigger id="letter-type" className="w-full" aria-label="Letter Type">
              <SelectValue placeholder="Select letter type" />
            </SelectTrigger>
            <SelectContent>
              {templates.map((t) => (
                <SelectItem key={t.id} value={t.id}>
                  {t.name}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
          {selected && <p className="text-xs text-muted-foreground">{selected.description}</p>}
        </div>
        <div className="flex items-center justify-between gap-4">
          <div>
            <Label htmlFor="customize-prompt">Customize Prompt</Label>
            <p className="text-xs text-muted-foreground">Edit the default prompt to customize the letter</p>
          </div>
          <Switch id="customize-prompt" checked={customize} onCheckedChange={toggle} />
        </div>
        {customize && (
          <div className="space-y-2">
            <Label htmlFor="custom-prompt">Your Prompt</Label>
            <Textarea
              id="custom-prompt"
              className="min-h-[120px]"
              placeholder="Enter your custom prompt for the AI..."
              value={customPrompt}
              onChange={(e) => setCustomPrompt(e.target.value)}
            />
            <p className="text-xs text-muted-foreground">
              The AI will generate a letter based on your prompt, including the required mail merge placeholders.
            </p>
          </div>
        )}
        {failure && (
          <div role="alert" className="rounded-md border border-destructive/50 bg-destructive/10 p-3 text-sm text-destructive">
            {failure}
          </div>
        )}
        <Button className="w-full" size="lg" onClick={run} busy={generate.isPending}>
          {generate.isPending ? <Loader2Icon className="animate-spin" /> : <SparklesIcon />}
          {generate.isPending ? 'Generating...' : 'Generate Letter'}
        </Button>
      </CardContent>
    </Card>
  );
}

function PlaceholderList({ caseType }: { caseType: string }) {
  const placeholders = usePlaceholders(caseType);
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (text: string) => {
    void navigator.clipboard?.writeText(text).catch(() => undefined);
    setCopied(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(null), 2000);
  };
  return (
    <Card>
      <CardHeader>
        <CardTitle>Available Placeholders</CardTitle>
        {!placeholders.isLoading && <CardDescription>These merge fields will be replaced with lead data in Word</CardDescription>}
      </CardHeader>
      <CardContent>
        {placeholders.isLoading ? (
          <div className="space-y-2">
            {[0, 1, 2, 3, 4].map((i) => (
              <Skeleton key={i} className="h-8 w-full" />
            ))}
          </div>
        ) : (
          <div className="max-h-[400px] space-y-1 overflow-y-auto" data-testid="placeholder-list">
            {(placeholders.data ?? []).map((p) => (
              <button
                key={p.placeholder}
                type="button"
                className="flex w-full items-center justify-between rounded-md border px-2 py-1 text-left hover:bg-accent"
                onClick={() => copy(p.placeholder)}
              >
                <Tooltip>
                  <TooltipTrigger asChild>
                    <code className="rounded bg-muted px-1.5 py-0.5 font-mono text-xs">{p.placeholder}</code>
                  </TooltipTrigger>
                  <TooltipContent>{p.description}</TooltipContent>
                </Tooltip>
                {copied === p.placeholder ? (
                  <CheckIcon className="size-4 text-success" aria-label="Copied" />
                ) : (
                  <CopyIcon className="size-4 text-muted-foreground" />
                )}
              </button>
            ))}
          </div>
        )}
      </CardContent>
    </Card>
  );
}

function LetterPreview({ text }: { text: string | null }) {
  const commands = useCommands();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  if (text === null) {
    return (
      <Card className="h-full">
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <FileTextIcon className="size-4" />
            Preview
          </CardTitle>
        </CardHeader>
        <CardContent>
          <div className="flex h-[400px] flex-col items-center justify-center rounded-lg border-2 border-dashed text-center text-muted-foreground">
            <FileTextIcon className="mb-2 size-10 opacity-40" />
            <p>Your generated letter will appear here</p>
            <p className="text-xs">Select a case type and click Generate to create a letter</p>
          </div>
        </CardContent>
      </Card>
    );
  }
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      // The label stays "Copy".
    }
  };
  const download = () =>
    downloadLetter(text, {
      saveDialog: commands.saveFileDialogUntitled,
      writeFile: commands.writeFile,
      alert: (message) => window.alert(message),
    });
  return (
    <Card className="h-full">
      <CardHeader className="flex flex-row items-center justify-between">
        <CardTitle className="flex items-center gap-2">
          <FileTextIcon className="size-4" />
          Generated Letter
        </CardTitle>
        <div className="flex gap-2">
          <Button variant="outline" size="sm" onClick={download}>
            <DownloadIcon />
            Download
          </Button>
          <Button variant="outline" size="sm" onClick={copy}>
            {copied ? <CheckIcon className="text-success" /> : <CopyIcon />}
            {copied ? 'Copied!' : 'Copy'}
          </Button>
        </div>
      </CardHeader>
      <CardContent className="space-y-3">
        <pre
          data-testid="letter-text"
          className="max-h-[500px] overflow-y-auto whitespace-pre-wrap break-words rounded-md bg-muted p-4 font-mono text-sm"
        >
          {text}
        </pre>
        <p className="text-xs text-muted-foreground">
          Copy this content and paste it into Microsoft Word. Use Mail Merge to replace the placeholders with your lead
          data.
        </p>
      </CardContent>
    </Card>
  );
}

function StatusIcon({ status }: { status: string }) {
  if (status === 'completed') return <CheckCircle2Icon className="size-4 text-success" />;
  if (status === 'failed') return <XCircleIcon className="size-4 text-destructive" />;
  return <ClockIcon className="size-4 text-warning" />;
}

function StatusBadge({ status }: { status: string }) {
  if (status === 'completed') return <Badge>Completed</Badge>;
  if (status === 'failed') return <Badge variant="destructive">Failed</Badge>;
  return <Badge variant="secondary">Pending</Badge>;
}

function GenerationHistory({ onSelect }: { onSelect: (text: string) => void }) {
  const history = useGenerationHistory(10);
  const entries = history.data ?? [];
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <HistoryIcon className="size-4" />
          Recent Generations
        </CardTitle>
      </CardHeader>
      <CardContent>
        {history.isLoading ? (
          <div className="space-y-2">
            {[0, 1, 2].map((i) => (
              <Skeleton key={i} className="h-14 w-full" />
            ))}
          </div>
        ) : entries.length === 0 ? (
          <div className="flex flex-col items-center py-6 text-sm text-muted-foreground">
            <HistoryIcon className="mb-2 size-8 opacity-40" />
            No generation history yet
          </div>
        ) : (
          <div className="max-h-[300px] space-y-2 overflow-y-auto" data-testid="generation-history">
            {entries.map((g) => (
              <button
                key={g.id}
                type="button"
                disabled={!g.result}
                onClick={() => g.result && onSelect(g.result)}
                className="group w-full rounded-md border p-2 text-left hover:bg-accent"
              >
                {/* An entry without a letter looks faded; its failure reason stays legible. */}
                <div className="flex items-center gap-2 group-disabled:opacity-50">
                  <StatusIcon status={g.status} />
                  <span className="min-w-0 flex-1 truncate text-sm font-medium" title={letterLabel(g.letter_type)}>
                    {letterLabel(g.letter_type)}
                  </span>
                  <StatusBadge status={g.status} />
                </div>
                <div className="text-xs text-muted-foreground group-disabled:opacity-50">{createdAtText(g.created_at)}</div>
                {g.error_message && <div className="text-xs text-destructive [overflow-wrap:anywhere]">{g.error_message}</div>}
              </button>
            ))}
          </div>
        )}
      </CardContent>
    </Card>
  );
}

export function LetterGenerator() {
  const [letter, setLetter] = useState<string | null>(null);
  const [caseType, setCaseType] = useState('Criminal');
  return (
    <div className="flex h-full flex-col" data-testid="screen-ai-letter-generator">
      <div className="border-b px-6 py-4">
        <h1 className="text-2xl font-bold tracking-tight">AI Letter Generator</h1>
        <p className="text-sm text-muted-foreground">Generate mail merge templates for Microsoft Word using AI</p>
      </div>
      <div className="flex-1 overflow-y-auto p-6">
        <div className="grid grid-cols-1 gap-6 lg:grid-cols-12">
          <div className="space-y-6 lg:col-span-4">
            <LetterGeneratorForm onGenerated={setLetter} onCaseTypeChange={setCaseType} />
            <PlaceholderList caseType={caseType} />
          </div>
          <div className="lg:col-span-5">
            <LetterPreview text={letter} />
          </div>
          <div className="lg:col-span-3">
            <GenerationHistory onSelect={setLetter} />
          </div>
        </div>
      </div>
    </div>
  );
}

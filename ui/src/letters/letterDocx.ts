// The letter document writer: letter text to a Word document (lines starting with one to six
// "#" and white space are headings, text between double asterisks is bold), and the download
// flow that asks for a path, packs the document and has it written.
import { Document, Packer, Paragraph, TextRun } from 'docx';
import type { FileFilter } from './types';

const HEADING = /^(#{1,6})\s+(.*)$/;
const BOLD = /\*\*(.+?)\*\*/g;

function bodyRuns(line: string): TextRun[] {
  const runs: TextRun[] = [];
  let last = 0;
  for (const match of line.matchAll(BOLD)) {
    const start = match.index ?? 0;
    if (start > last) runs.push(new TextRun({ text: line.slice(last, start) }));
    runs.push(new TextRun({ text: match[1], bold: true }));
    last = start + match[0].length;
  }
  if (last < line.length) runs.push(new TextRun({ text: line.slice(last) }));
  if (runs.length === 0) runs.push(new TextRun({ text: '' }));
  return runs;
}

function paragraph(line: string): Paragraph {
  const heading = HEADING.exec(line);
  if (heading) {
    const level = heading[1].length;
    return new Paragraph({
      spacing: { before: 200, after: 100 },
      children: [new TextRun({ text: heading[2], bold: true, size: 28 - 2 * level })],
    });
  }
  return new Paragraph({ children: bodyRuns(line) });
}

// One section, one paragraph per line (split at line feeds only).
export function buildLetterDocx(text: string): Document {
  return new Document({ sections: [{ children: text.split('\n').map(paragraph) }] });
}

export async function packLetter(text: string): Promise<Uint8Array> {
  return new Uint8Array(await Packer.toArrayBuffer(buildLetterDocx(text)));
}

// "letter-template-2025-03-07.docx" for that day in UTC.
export function letterFileName(now: Date): string {
  return `letter-template-${now.toISOString().slice(0, 10)}.docx`;
}

export const LETTER_FILTERS: FileFilter[] = [
  { name: 'Word Documents', extensions: ['docx'] },
  { name: 'All Files', extensions: ['*'] },
];

export type LetterSaving = {
  saveDialog: (defaultPath: string, filters: FileFilter[]) => Promise<string | null>;
  writeFile: (path: string, data: Uint8Array) => Promise<unknown>;
  alert: (message: string) => void;
  now?: () => Date;
};

export async function downloadLetter(text: string, io: LetterSaving): Promise<void> {
  if (text === '') {
    io.alert('No content to download');
    return;
  }
  try {
    const path = await io.saveDialog(letterFileName((io.now ?? (() => new Date()))()), LETTER_FILTERS);
    if (!path) return;
    await io.writeFile(path, await packLetter(text));
    io.alert(`Document saved to: ${path}`);
  } catch (error) {
    console.error('Failed to save file:', error);
    io.alert(`Failed to save file: ${error instanceof Error ? error.message : String(error)}`);
  }
}

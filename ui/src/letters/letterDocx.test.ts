import { unzipSync, strFromU8 } from 'fflate';
import { describe, expect, it, vi } from 'vitest';
import { downloadLetter, letterFileName, LETTER_FILTERS, packLetter } from './letterDocx';

type Run = { text: string; bold: boolean; size: string | null };
type Para = { heading: boolean; runs: Run[] };

const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

async function documentXml(text: string) {
  const files = unzipSync(await packLetter(text));
  return strFromU8(files['word/document.xml']);
}

async function paragraphs(text: string): Promise<Para[]> {
  const xml = new DOMParser().parseFromString(await documentXml(text), 'application/xml');
  return Array.from(xml.getElementsByTagNameNS(W, 'p')).map((p) => {
    const spacing = p.getElementsByTagNameNS(W, 'spacing')[0];
    return {
      heading: spacing?.getAttributeNS(W, 'before') === '200' && spacing?.getAttributeNS(W, 'after') === '100',
      runs: Array.from(p.getElementsByTagNameNS(W, 'r')).map((r) => ({
        text: r.getElementsByTagNameNS(W, 't')[0]?.textContent ?? '',
        bold: r.getElementsByTagNameNS(W, 'b').length > 0,
        size: r.getElementsByTagNameNS(W, 'sz')[0]?.getAttributeNS(W, 'val') ?? null,
      })),
    };
  });
}

const plain = (text: string): Run => ({ text, bold: false, size: null });
const bold = (text: string): Run => ({ text, bold: true, size: null });
const heading = (text: string, size: string): Para => ({ heading: true, runs: [{ text, bold: true, size }] });

describe('buildLetterDocx', () => {
  it('maps headings, bold spans and empty lines onto paragraphs and runs', async () => {
    const cases: [string, Para[]][] = [
      ['# Dear {{first_name}},', [heading('Dear {{first_name}},', '26')]],
      ['###### Small', [heading('Small', '16')]],
      ['####### Seven', [{ heading: false, runs: [plain('####### Seven')] }]],
      ['#Word', [{ heading: false, runs: [plain('#Word')] }]],
      ['# ', [heading('', '26')]],
      ['## **Bold** title', [heading('**Bold** title', '24')]],
      ['A **b** c **d**.', [{ heading: false, runs: [plain('A '), bold('b'), plain(' c '), bold('d'), plain('.')] }]],
      ['**', [{ heading: false, runs: [plain('**')] }]],
      ['****', [{ heading: false, runs: [plain('****')] }]],
      ['a ** b', [{ heading: false, runs: [plain('a ** b')] }]],
      ['*****', [{ heading: false, runs: [bold('*')] }]],
      // A CR LF line stays a body line with its marks (the XML reader shows its CR as a line feed).
      ['# Title\r', [{ heading: false, runs: [plain('# Title\n')] }]],
      [
        'one\n\ntwo\n',
        [
          { heading: false, runs: [plain('one')] },
          { heading: false, runs: [plain('')] },
          { heading: false, runs: [plain('two')] },
          { heading: false, runs: [plain('')] },
        ],
      ],
    ];
    for (const [text, expected] of cases) expect(await paragraphs(text), JSON.stringify(text)).toEqual(expected);
  });

  it('keeps spaces, sets bold with its complex-script twin and uses the A4 defaults', async () => {
    const xml = await documentXml('#  Heading\n  two  spaces  ');
    expect(xml).toContain('<w:t xml:space="preserve">  two  spaces  </w:t>');
    expect(xml).toContain('<w:b/><w:bCs/><w:sz w:val="26"/><w:szCs w:val="26"/>');
    expect(xml).toContain('<w:pgSz w:w="11906" w:h="16838"');
    expect(xml).toMatch(/<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/);
    expect(xml).not.toContain('\n  <');
  });
});

describe('downloadLetter', () => {
  it('names the file by the UTC day, writes the packed bytes to the chosen path and reports it', async () => {
    expect(letterFileName(new Date('2025-03-07T23:30:00Z'))).toBe('letter-template-2025-03-07.docx');
    const alert = vi.fn();
    const writeFile = vi.fn().mockResolvedValue(null);
    const saveDialog = vi.fn().mockResolvedValue('/tmp/out.docx');
    await downloadLetter('Hello', { saveDialog, writeFile, alert, now: () => new Date('2025-03-07T12:00:00Z') });
    expect(saveDialog).toHaveBeenCalledWith('letter-template-2025-03-07.docx', LETTER_FILTERS);
    expect(writeFile.mock.calls[0][0]).toBe('/tmp/out.docx');
    expect(Array.from((writeFile.mock.calls[0][1] as Uint8Array).slice(0, 2))).toEqual([0x50, 0x4b]);
    expect(alert).toHaveBeenCalledWith('Document saved to: /tmp/out.docx');
  });

  it('says why nothing was saved', async () => {
    const alert = vi.fn();
    const writeFile = vi.fn();
    await downloadLetter('', { saveDialog: vi.fn(), writeFile, alert });
    expect(alert).toHaveBeenLastCalledWith('No content to download');
    await downloadLetter('x', { saveDialog: vi.fn().mockResolvedValue(null), writeFile, alert });
    expect(alert).toHaveBeenCalledTimes(1);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await downloadLetter('x', { saveDialog: vi.fn().mockResolvedValue('/p'), writeFile: vi.fn().mockRejectedValue('Permission denied'), alert });
    expect(alert).toHaveBeenLastCalledWith('Failed to save file: Permission denied');
    expect(writeFile).not.toHaveBeenCalled();
  });
});

// Text whose numbered words ("20-3-06", "MDJ-12-1-01") never break across lines, while the
// words between them wrap as usual. The text itself is unchanged, so it copies as shown.
export function NumbersWhole({ text }: { text: string }) {
  return text.split(/(\S*\d\S*)/).map((part, i) =>
    i % 2 === 1 ? (
      <span key={i} className="whitespace-nowrap">
        {part}
      </span>
    ) : (
      part
    ),
  );
}

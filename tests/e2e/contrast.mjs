// Contrast ratios (WCAG 2) read from an element's computed colours. `contrastOf` runs in the
// page (`locator.evaluate(contrastOf, part)`); the browser resolves every colour form (oklch,
// oklab, color-mix) through a canvas pixel.

// The ratio of an element's text or icon (part 'text') against the background behind it (faded
// boxes and translucent backgrounds taken into account),
// or of its focus indicator (part 'focus': the outline, or the solid rings of its box-shadow,
// whichever stands out most) against the background around it; 1 when it shows no indicator.
export function contrastOf(element, part = 'text') {
  const rgba = (css) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d');
    context.fillStyle = css;
    context.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = ([r, g, b, a], [br, bg, bb]) => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a)];
  // What a pixel of `holder` shows where `colour` (or nothing) is painted on it: every
  // background from the page down to the holder laid over what lies under it, and each box's
  // opacity blending the box with what lies under it.
  const seen = (holder, colour) => {
    const chain = [];
    for (let box = holder; box; box = box.parentElement) chain.unshift(box);
    const paint = (i, under) => {
      if (i === chain.length) return colour ? over(rgba(colour), under) : under;
      const boxStyle = getComputedStyle(chain[i]);
      const inside = paint(i + 1, over(rgba(boxStyle.backgroundColor), under));
      const opacity = parseFloat(boxStyle.opacity);
      return inside.map((v, k) => v * opacity + under[k] * (1 - opacity));
    };
    return paint(0, [255, 255, 255]);
  };
  const luminance = ([r, g, b]) => {
    const linear = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };

  const style = getComputedStyle(element);
  if (part === 'text') return ratio(seen(element, style.color), seen(element, null));
  const behind = seen(element.parentElement, null);
  const colours = [];
  if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) colours.push(style.outlineColor);
  // A ring is a shadow without offset or blur that spreads; commas inside a colour's brackets
  // do not split shadows.
  for (const shadow of style.boxShadow === 'none' ? [] : style.boxShadow.split(/,(?![^(]*\))/)) {
    if (/\binset\b/.test(shadow)) continue;
    const [x, y, blur, spread] = (shadow.match(/-?[\d.]+px/g) ?? []).map(parseFloat);
    if (x === 0 && y === 0 && blur === 0 && spread > 0) colours.push(shadow.replace(/-?[\d.]+px/g, '').trim());
  }
  return Math.max(1, ...colours.map((colour) => ratio(seen(element.parentElement, colour), behind)));
}

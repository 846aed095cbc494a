// Contrast ratios (WCAG 2) read from an element's computed colours. `contrastOf` runs in the
// page (`locator.evaluate(contrastOf, part)`); the browser resolves every colour form (oklch,
// oklab, color-mix) through a canvas pixel.

// The ratio of an element's text or icon (part 'text') against the background behind it,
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
  // The backgrounds from the nearest opaque one up to `from`, each translucent one (a tint, a
  // hovered row) laid over what lies under it.
  const backdrop = (from) => {
    const layers = [];
    for (let holder = from; holder; holder = holder.parentElement) {
      const colour = rgba(getComputedStyle(holder).backgroundColor);
      if (colour[3] === 0) continue;
      layers.push(colour);
      if (colour[3] === 1) break;
    }
    return layers.reverse().reduce((under, layer) => over(layer, under), [255, 255, 255]);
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
  if (part === 'text') {
    const behind = backdrop(element);
    return ratio(over(rgba(style.color), behind), behind);
  }
  const behind = backdrop(element.parentElement);
  const colours = [];
  if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) colours.push(style.outlineColor);
  // A ring is a shadow without offset or blur that spreads; commas inside a colour's brackets
  // do not split shadows.
  for (const shadow of style.boxShadow === 'none' ? [] : style.boxShadow.split(/,(?![^(]*\))/)) {
    if (/\binset\b/.test(shadow)) continue;
    const [x, y, blur, spread] = (shadow.match(/-?[\d.]+px/g) ?? []).map(parseFloat);
    if (x === 0 && y === 0 && blur === 0 && spread > 0) colours.push(shadow.replace(/-?[\d.]+px/g, '').trim());
  }
  return Math.max(1, ...colours.map((colour) => ratio(over(rgba(colour), behind), behind)));
}

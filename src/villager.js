// Placeholder for the villager drawing; replaced by the villager module.
export function projectStyle(_name) {
  return { shirt: 'hsl(200 55% 52%)', shirtDark: 'hsl(200 52% 42%)', house: 0, head: 0, antenna: 0, face: 0, ears: 0, acc: 0, yard: 0 };
}

export function buildChar(_style) {
  const el = document.createElement('div');
  el.className = 'char';
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  el.append(bubble);
  return el;
}

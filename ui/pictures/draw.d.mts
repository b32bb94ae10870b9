export interface Picture {
  name: string;
  width: number;
  height: number;
  channels: 3 | 4;
  pixels: Uint8Array;
}
export function drawAll(): Picture[];
export function encodePng(picture: Picture): Buffer;

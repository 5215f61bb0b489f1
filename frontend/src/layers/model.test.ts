import { describe, expect, it } from 'vitest';
import { moveLayer, type UserLayer } from './model';

const layers = ['a', 'b', 'c'].map((id) => ({ id }) as UserLayer);
const ids = (list: UserLayer[]) => list.map((l) => l.id).join('');

describe('moveLayer', () => {
  it.each([
    ['b', -1, 'bac'],
    ['b', 1, 'acb'],
    ['a', -1, 'abc'],
    ['c', 1, 'abc'],
    ['missing', 1, 'abc'],
  ] as const)('moving %s by %i gives %s', (id, step, order) => {
    expect(ids(moveLayer(layers, id, step))).toBe(order);
  });
});

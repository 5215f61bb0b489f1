import { describe, expect, it } from 'vitest';
import { unwrapRing } from './antimeridian';

describe('unwrapRing', () => {
  it.each([
    ['leaves a ring away from the antimeridian alone', [[10, 0], [20, 0], [15, 10], [10, 0]], [[10, 0], [20, 0], [15, 10], [10, 0]]],
    [
      'continues a ring that crosses the antimeridian and comes back',
      [[170, 60], [-170, 60], [-170, 70], [170, 70], [170, 60]],
      [[170, 60], [190, 60], [190, 70], [170, 70], [170, 60]],
    ],
    [
      'closes a ring around the south pole along the bottom edge',
      [[-180, -80], [0, -70], [180, -80], [-180, -80]],
      [[-180, -80], [0, -70], [180, -80], [180, -80], [180, -85.051129], [-180, -85.051129], [-180, -80]],
    ],
  ])('%s', (_, ring, expected) => {
    expect(unwrapRing(ring)).toEqual(expected);
  });
});

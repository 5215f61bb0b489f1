import { describe, expect, it } from 'vitest';
import { firstGeoView, parseGeoLink, startViewFromAddress } from './geoLink';

describe('geo: links', () => {
  it.each([
    ['geo:48.2,16.37', { center: [16.37, 48.2], zoom: 14 }],
    ['GEO:48.2,16.37?z=3.5', { center: [16.37, 48.2], zoom: 3.5 }],
    ['geo:0,0?q=48.2,16.37(Home)', { center: [16.37, 48.2], zoom: 14 }],
    ['geo:48.2,16.37,120', { center: [16.37, 48.2], zoom: 14 }],
    ['geo:-90,.5?z=0', { center: [0.5, -90], zoom: 0 }],
    ['geo:48.2,16.37;u=35', null],
    ['geo:91,0', null],
    ['geo:0,0?z=25', null],
    ['geo:0,181', null],
    ['geo:1e1,0', null],
    ['geo:48.2,16.37,high', null],
    ['geo:0,0?q=1,2,3', null],
    ['geo:48.2', null],
    ['geox:48.2,16.37', null],
  ])('%s', (url, view) => expect(parseGeoLink(url)).toEqual(view));

  it('takes the first valid link of a delivery', () => {
    expect(firstGeoView(['org.quillmor.desktop:/oauth/callback', 'geo:91,0', 'geo:1,2', 'geo:3,4'])).toEqual({
      center: [2, 1],
      zoom: 14,
    });
  });
});

describe('the start view of a page address', () => {
  it.each([
    ['?lat=48.2&lon=16.37', { center: [16.37, 48.2], zoom: 14 }],
    ['?lat=48.2&lon=16.37&zoom=5', { center: [16.37, 48.2], zoom: 5 }],
    ['?9/48.2/16.37', { center: [16.37, 48.2], zoom: 9 }],
    ['?lat=100&lon=0', null],
    ['?a=1', null],
    ['', null],
  ])('%s', (search, view) => expect(startViewFromAddress(search)).toEqual(view));
});

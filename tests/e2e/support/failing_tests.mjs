// Tests that fail on purpose, run by evidence.test.mjs (never by `make test-e2e`): two failures
// beside one program the file's tests share, and between them one with a program of its own.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApp } from './harness.mjs';

describe('failures', () => {
  let shared;
  before(async () => {
    shared = await startApp();
  });
  after(async () => {
    await shared?.close();
  });

  test('first beside the shared program', () => {
    assert.fail('the first failure');
  });

  test('with a program of its own', async () => {
    const own = await startApp();
    await own.close();
    assert.fail('the failure with its own program');
  });

  test('second beside the shared program', () => {
    assert.fail('the second failure');
  });
});

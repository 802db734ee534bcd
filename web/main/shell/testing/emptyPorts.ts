// The root's ports over a store that holds nothing: the shell's tests draw the pages, not data.
import { makeRepoFacade } from '../../../data/bootstrap';
import type { TaskRepository } from '../../../data/repository';
import type { MainPorts } from '../../app/ports';
import { testPorts } from '../../app/testing/ports';

const emptyRepo = {
  queryRange: async () => [],
  queryOverdue: async () => [],
  queryTrayCandidates: async () => [],
  queryAllForExport: async () => [],
} as unknown as TaskRepository;

export function emptyStorePorts(): MainPorts {
  return testPorts({ openRepository: async () => makeRepoFacade(emptyRepo) });
}

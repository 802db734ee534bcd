// Console log helpers of the main page: "<tag> <what>: <error text>". The data layer owns the
// one implementation; the pages import it from here.
export { errorText, logError, logWarn, readableErrorText } from '../data/log';

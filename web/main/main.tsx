import '../runtime/core';
import { render } from 'preact';

render(<h1>岚 Mirv</h1>, document.getElementById('root')!);

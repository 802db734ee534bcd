import '../runtime/core';
import { render } from 'preact';

render(<h1>岚 Mirv 小组件</h1>, document.getElementById('root')!);

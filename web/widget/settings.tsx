import '../runtime/core';
import { render } from 'preact';

render(<h1>卡片设置</h1>, document.getElementById('root')!);

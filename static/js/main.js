// Entry point of the dashboard: wires the panels together and switches the tabs.
import { initConnection } from './connection.js';
import { initState } from './state.js';
import { initControl } from './control.js';
import { initCalibration, refreshFlagsOnce, refreshWizard } from './calibration.js';
import { initSetup } from './setup.js';
import { initHealth } from './health.js';
import { initRegisters } from './registers.js';
import { initTeleop } from './teleop.js';
import { initArmPanel } from './arm-panel.js';
import { initCameras } from './cameras.js';
import { initVirtual } from './virtual.js';
import { $ } from './ui.js';

function showTab(name) {
  document.querySelectorAll('[role="tab"]').forEach((tab) => {
    const selected = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
    $(`#${tab.getAttribute('aria-controls')}`).hidden = !selected;
  });
  if (name === 'calibration') {
    refreshWizard();
    refreshFlagsOnce();
  }
  history.replaceState(null, '', `#${name}`);
}

function initTabs() {
  document.querySelectorAll('[role="tab"]').forEach((tab) => {
    tab.addEventListener('click', () => showTab(tab.dataset.tab));
  });
  const wanted = location.hash.slice(1);
  showTab(['dashboard', 'calibration', 'setup', 'registers'].includes(wanted) ? wanted : 'dashboard');
}

initConnection();
initState();
initControl();
initCalibration();
initSetup();
initHealth();
initRegisters();
initTeleop();
initArmPanel();
initCameras();
initVirtual();
initTabs();
document.body.classList.add('ready');

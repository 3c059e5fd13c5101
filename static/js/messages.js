// Turns the server's English error texts into Korean sentences a user can act on. The
// original text is kept beside the translation so that a report to support stays exact.

const exact = {
  'Robot not connected': '로봇이 연결되어 있지 않습니다. 먼저 로봇을 연결하세요.',
  'Connection failed': '로봇에 연결하지 못했습니다. USB 케이블과 서보 전원을 확인하고 포트를 다시 골라 보세요. 포트를 열지 못한 이유는 서버 콘솔에 나옵니다.',
  'No robot port detected': '로봇 포트를 찾지 못했습니다. USB 케이블이 꽂혀 있는지 확인하세요.',
  'TCP/IP connection not supported with SOArm100AdapterV2': '네트워크(TCP/IP) 연결은 지원하지 않습니다. 시리얼 포트를 고르세요.',
  'Move rejected (limits or connection)': '이동이 거부되었습니다. 관절 한계를 벗어나거나 통신에 문제가 있습니다.',
  'Set rejected (limits or connection)': '목표 각도로 이동할 수 없습니다. 관절 한계를 벗어나거나 통신에 문제가 있습니다.',
  'Invalid joint index': '잘못된 조인트 번호입니다.',
  'Failed to start control': '키보드 제어를 시작하지 못했습니다.',
  'Missing joint_index or target_position': '슬라이더 값이 전달되지 않았습니다.',
  'Cannot record min position at this step': '지금은 최소 위치를 기록할 수 없습니다. 측정 단계에서만 기록할 수 있습니다.',
  'Cannot record max position at this step': '지금은 최대 위치를 기록할 수 없습니다. 측정 단계에서만 기록할 수 있습니다.',
  'Cannot auto-record at this step': '자동 기록을 할 수 없습니다. 측정 단계인지, 현재 조인트를 양 끝까지 움직였는지 확인하세요.',
  'Home movement failed': '홈 위치로 이동하지 못했습니다. 일부 조인트가 한계 밖이거나 통신에 문제가 있습니다.',
  'Zero failed': '영점 설정에 실패했습니다.',
  'Zero joints failed': '영점 설정에 실패했습니다. 캘리브레이션 파일은 저장되지 않았습니다.',
  'Calibration file not found': '기본 캘리브레이션 파일(default.json)이 없습니다.',
  'Motor configuration failed': '모터 설정에 실패했습니다.',
  'Motor reset failed': '모터 ID 재설정에 실패했습니다.',
  'Failed to check motor ID': '모터 ID를 확인하지 못했습니다.',
  'No motors detected. Please ensure you have one motor connected.': '모터를 찾지 못했습니다. 모터 하나만 연결되어 있고 전원이 켜져 있는지 확인하세요.',
  'No motors detected. Please ensure a motor is connected.': '모터를 찾지 못했습니다. 모터가 연결되어 있고 전원이 켜져 있는지 확인하세요.',
  'More than one motor ID detected. Please disconnect all but one motor.': '모터가 두 개 이상 감지되었습니다. 설정할 모터 하나만 남기고 나머지는 분리하세요.',
  'Failed to write motor ID.': '모터에 새 ID를 쓰지 못했습니다. 다시 시도하세요.',
  'Failed to write baudrate.': '모터의 통신 속도를 바꾸지 못했습니다. 다시 시도하세요.',
  'Failed to reset motor ID.': '모터 ID를 재설정하지 못했습니다. 다시 시도하세요.',
};

const patterns = [
  [/^Could not detect the port\. No difference was found/, 'USB 케이블을 뽑기 전과 후의 포트 목록이 같습니다. 케이블을 뽑은 뒤 다시 「포트 찾기」를 누르세요.'],
  [/^Could not detect the port\. More than one port was found/, '포트가 여러 개 사라졌습니다. 모터 버스의 USB 케이블 하나만 뽑으세요.'],
  [/^Failed to open port '(.*)'\.?$/, (m) => `포트 ${m[1]}을(를) 열 수 없습니다. 다른 프로그램이 쓰고 있거나 케이블이 빠졌습니다.`],
  [/^Failed to move joint (\S+) to (\S+)°$/, (m) => `조인트 ${Number(m[1]) + 1}을(를) ${m[2]}°로 옮길 수 없습니다. 관절 한계를 벗어났거나 통신 오류입니다.`],
  [/^Multiple motors detected \((\d+)\)/, (m) => `모터가 ${m[1]}개 감지되었습니다. 하나만 연결하세요.`],
  [/^Cartesian moves need the zero pose/, '직교 좌표 이동에는 영점이 필요합니다. 팔을 영점 자세(3D 보기의 초록 그림)에 두고 「영점 설정」을 누르세요.'],
  [/^Out of reach/, '팔이 닿지 않는 위치입니다. 반대 방향으로 움직이세요.'],
  [/^Outside a joint's range: (\S+)/, (m) => `${m[1]} 관절이 움직일 수 있는 범위를 벗어납니다.`],
  [/^Outside a joint's limits: (\S+)/, (m) => `${m[1]} 관절의 기록된 한계를 벗어납니다.`],
  [/^(\S+) target \S+ exceeds limits/, (m) => `${m[1]} 관절의 한계를 벗어납니다.`],
  [/^The gripper has no recorded range/, '그리퍼의 범위가 기록되지 않았습니다. 캘리브레이션 마법사에서 먼저 범위를 기록하세요.'],
  [/ refused while teleoperation or a replay runs/, '원격 조작이나 에피소드 재생이 진행 중이라 할 수 없습니다. 원격 조작 패널에서 먼저 정지하세요.'],
  [/^(\S+) \(servo \d+\) is at (\d+) °C, past its cut-off of (\d+) °C.*cooled below (\d+) °C/,
    (m) => `${m[1]} 서보가 ${m[2]} °C로 차단 온도(${m[3]} °C)를 넘어 토크가 꺼져 있습니다. ${m[4]} °C 아래로 식을 때까지 움직일 수 없습니다. 쉬게 하고 부하를 줄인 뒤 다시 움직이세요.`],
  [/^Homing stopped by the emergency stop at (\S+)/, (m) => `비상 정지로 홈 이동이 ${m[1]}에서 멈췄습니다. 모든 관절은 그 자리에 멈춰 있습니다.`],
  [/^Gripper opening must be between/, '그리퍼 열림은 0(닫힘)에서 1(열림) 사이여야 합니다.'],
  [/^A camera's key must not be empty/, '카메라 키를 입력하세요 (예: front, wrist_2).'],
  [/^A camera's key (has at most|uses only)/, '카메라 키는 영어 소문자, 숫자, "_"만 쓸 수 있고 32자까지입니다 (예: front, wrist_2).'],
  [/^The device "([^"]*)" is already the camera "([^"]*)"/,
    (m) => `장치 ${m[1]}은(는) 이미 카메라 '${m[2]}'가 쓰고 있습니다. 한 장치는 카메라 하나만 맡습니다: '${m[2]}'를 먼저 지우거나 바꾸세요.`],
  [/^The device "([^"]*)" does not offer/, (m) => `장치 ${m[1]}은(는) 이 형식·크기·fps를 제공하지 않습니다. 목록에서 고르세요.`],
  [/^No camera "([^"]*)" is connected/, (m) => `카메라 ${m[1]}이(가) 연결되어 있지 않습니다. 「🔄 장치」로 목록을 새로 읽으세요.`],
  [/^The virtual arms are already on/, '가상 팔이 이미 켜져 있습니다.'],
  [/^The virtual arms are not on/, '가상 팔이 켜져 있지 않습니다.'],
  [/^The virtual arms are on: turn them off/, '가상 팔이 켜져 있습니다. 실제 팔을 연결하려면 먼저 「가상 팔 끄기」를 누르세요.'],
  [/^A real arm is connected on (\S+): disconnect it first/, (m) => `실제 팔이 ${m[1]}에 연결되어 있습니다. 가상 팔을 켜려면 먼저 연결을 해제하세요.`],
  [/object has no attribute|not supported|is not available|NotImplemented/i, '이 로봇에서는 지원하지 않는 동작입니다.'],
];

// Korean explanation of one server text, or null when it is not known.
export function explain(text) {
  if (typeof text !== 'string') return null;
  if (exact[text]) return exact[text];
  for (const [pattern, meaning] of patterns) {
    const match = text.match(pattern);
    if (match) return typeof meaning === 'function' ? meaning(match) : meaning;
  }
  return null;
}

// The user-facing form of a server text: the explanation with the original in brackets,
// or the original alone when no explanation is known.
export function describe(text) {
  const korean = explain(text);
  return korean ? `${korean} (${text})` : text;
}

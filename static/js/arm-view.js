// The live 3D view of the arm: primitives sized by the arm's geometry, one group per joint
// turned by its model angle, following "state:update". It shows the tool point, a joint's
// allowed range when the joint is near an end, a ghost of the goal while a move is under
// way, the zero pose on request, and servo colours from "health:update" when the server
// sends it. It draws only when something changed (a state, a goal, the mouse).
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { jointChain, modelAngles, modelRange, marginToLimit, NEAR_LIMIT_DEG } from './arm-model.js';

const SERVO_SIZE = [45, 25, 35];
const GOAL_SHOWN_DEG = 1.5;  // a goal this close to the present pose is not worth a ghost
const HEALTH_COLOURS = { ok: 0x30343c, warm: 0xe0a030, hot: 0xd8483c };

function material(colour, ghost) {
  return new THREE.MeshStandardMaterial({
    color: colour, roughness: 0.6, metalness: 0.1,
    transparent: ghost, opacity: ghost ? 0.28 : 1, depthWrite: !ghost,
  });
}

// A box from the frame's origin to `to` (a vector in the same frame), `width` thick.
function linkBetween(to, width, mat) {
  const length = to.length();
  const mesh = new THREE.Mesh(new THREE.BoxGeometry(width, width, Math.max(length, 1)), mat);
  mesh.position.copy(to).multiplyScalar(0.5);
  mesh.quaternion.setFromUnitVectors(new THREE.Vector3(0, 0, 1), to.clone().normalize());
  return mesh;
}

// One copy of the arm: joints[i].turn is the group that joint i's angle rotates.
class ArmFigure {
  constructor(model, toolOffset, { ghost = false, colour = 0xd9dde3 } = {}) {
    this.root = new THREE.Group();
    this.joints = [];
    this.servoMaterials = [];
    const chain = jointChain(model);
    const linkMat = material(colour, ghost);
    this.root.add(new THREE.Mesh(new THREE.CylinderGeometry(45, 50, 20, 32), material(0x596270, ghost))
      .rotateX(Math.PI / 2).translateY(10));
    let parent = this.root;
    chain.forEach((joint, i) => {
      const origin = new THREE.Group();
      origin.position.set(...joint.xyz);
      origin.rotation.set(joint.rpy[0], joint.rpy[1], joint.rpy[2], 'ZYX');
      const turn = new THREE.Group();
      origin.add(turn);
      parent.add(origin);
      // A link drawn in the parent's turning frame, from its joint to this one.
      parent.add(linkBetween(new THREE.Vector3(...joint.xyz), i === 0 ? 30 : 22, linkMat));
      const servoMat = material(HEALTH_COLOURS.ok, ghost);
      this.servoMaterials.push(servoMat);
      turn.add(new THREE.Mesh(new THREE.BoxGeometry(...SERVO_SIZE), servoMat));
      this.joints.push({ origin, turn, next: chain[i + 1] ? new THREE.Vector3(...chain[i + 1].xyz) : null });
      parent = turn;
    });
    // The fixed jaw rides on wrist_roll, the moving jaw on the gripper joint.
    this.tool = new THREE.Mesh(new THREE.SphereGeometry(6, 16, 12),
      new THREE.MeshStandardMaterial({ color: 0xff3b6b, transparent: ghost, opacity: ghost ? 0.4 : 1 }));
    this.joints[4].turn.add(this.tool);
    this.fixedJaw = new THREE.Group();
    this.joints[4].turn.add(this.fixedJaw);
    this.movingJaw = new THREE.Group();
    this.joints[5].turn.add(this.movingJaw);
    this.setToolOffset(toolOffset, linkMat);
  }

  // The tool offset comes in the zero pose's base axes; the roll frame carries it.
  setToolOffset(offsetZeroPose, linkMat) {
    this.setAngles([0, 0, 0, 0, 0, 0]);
    this.root.updateMatrixWorld(true);
    const rollFrame = new THREE.Quaternion();
    this.joints[4].turn.getWorldQuaternion(rollFrame);
    const rootFrame = new THREE.Quaternion();
    this.root.getWorldQuaternion(rootFrame);
    const local = new THREE.Vector3(...offsetZeroPose).applyQuaternion(rootFrame)
      .applyQuaternion(rollFrame.invert());
    this.tool.position.copy(local);
    this.root.updateMatrixWorld(true);
    // Both jaws reach toward the tool point: the fixed one from the roll frame, the moving
    // one from its hinge.
    const tip = this.joints[5].turn.worldToLocal(this.tool.getWorldPosition(new THREE.Vector3()));
    this.fixedJaw.clear();
    this.movingJaw.clear();
    this.fixedJaw.add(linkBetween(local, 10, linkMat));
    this.movingJaw.add(linkBetween(tip.multiplyScalar(0.9), 8, linkMat));
  }

  setAngles(anglesDeg) {
    anglesDeg.forEach((deg, i) => { if (this.joints[i]) this.joints[i].turn.rotation.z = THREE.MathUtils.degToRad(deg); });
  }

  toolPosition() {
    this.root.updateMatrixWorld(true);
    return this.tool.getWorldPosition(new THREE.Vector3());
  }
}

// A fan of a joint's allowed range about its axis, with a tick at the present angle.
class RangeFan {
  constructor(joint) {
    this.joint = joint;
    this.group = new THREE.Group();
    this.group.visible = false;
    joint.origin.add(this.group);
    this.zeroDirection = joint.next ? Math.atan2(joint.next.y, joint.next.x) : 0;
  }

  show(range, angle) {
    this.group.clear();
    const start = this.zeroDirection + THREE.MathUtils.degToRad(range[0]);
    const length = THREE.MathUtils.degToRad(range[1] - range[0]);
    this.group.add(new THREE.Mesh(new THREE.RingGeometry(40, 70, 48, 1, start, length),
      new THREE.MeshBasicMaterial({ color: 0xffb020, transparent: true, opacity: 0.45, side: THREE.DoubleSide })));
    const at = this.zeroDirection + THREE.MathUtils.degToRad(angle);
    const tick = new THREE.Mesh(new THREE.BoxGeometry(34, 3, 3), new THREE.MeshBasicMaterial({ color: 0xd8483c }));
    tick.position.set(Math.cos(at) * 55, Math.sin(at) * 55, 0);
    tick.rotation.z = at;
    this.group.add(tick);
    this.group.visible = true;
  }

  hide() { this.group.visible = false; }
}

export class ArmView {
  constructor(container) {
    this.container = container;
    this.kinematics = null;
    this.dashboard = null;
    this.limits = null;
    this.goals = null;
    this.frames = 0;
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(40, 1, 5, 5000);
    this.camera.up.set(0, 0, 1);
    this.camera.position.set(620, -520, 420);
    this.renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio, 2));
    container.append(this.renderer.domElement);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.set(180, 0, 150);
    this.controls.update();
    this.controls.addEventListener('change', () => this.requestDraw());
    this.scene.add(new THREE.HemisphereLight(0xffffff, 0x404850, 2.2));
    const sun = new THREE.DirectionalLight(0xffffff, 1.6);
    sun.position.set(300, -400, 800);
    this.scene.add(sun);
    const grid = new THREE.GridHelper(800, 16, 0x8890a0, 0xc8ccd4);
    grid.rotation.x = Math.PI / 2;
    this.scene.add(grid, new THREE.AxesHelper(120));
    new ResizeObserver(() => this.resize()).observe(container);
    this.build('so101', [98.13, 0.17, -7.9]);
  }

  build(model, toolOffset) {
    for (const figure of [this.arm, this.ghost, this.zeroPose]) if (figure) this.scene.remove(figure.root);
    this.arm = new ArmFigure(model, toolOffset);
    this.ghost = new ArmFigure(model, toolOffset, { ghost: true, colour: 0x4a90e2 });
    this.zeroPose = new ArmFigure(model, toolOffset, { ghost: true, colour: 0x2fb37a });
    this.ghost.root.visible = false;
    this.zeroPose.root.visible = false;
    this.scene.add(this.arm.root, this.ghost.root, this.zeroPose.root);
    // The five arm joints: a gripper at the end of its range is simply open or closed.
    this.fans = this.arm.joints.slice(0, 5).map((joint) => new RangeFan(joint));
    this.builtFor = `${model}:${toolOffset.join(',')}`;
    this.requestDraw();
  }

  // The model, zeros, signs and tool point from GET /api/kinematics.
  setKinematics(kinematics) {
    this.kinematics = kinematics;
    const key = `${kinematics.model}:${kinematics.tool_offset_mm.join(',')}`;
    if (key !== this.builtFor) this.build(kinematics.model, kinematics.tool_offset_mm);
    this.refresh();
  }

  setState(dashboard, limits) {
    this.dashboard = dashboard;
    this.limits = limits;
    this.refresh();
  }

  setGoals(goals) {
    this.goals = goals;
    this.refresh();
  }

  showZeroPose(visible) {
    this.zeroPose.root.visible = visible;
    this.requestDraw();
  }

  // Health of each servo by bus id: temperature and load as the health event gives them.
  setHealth(servos) {
    for (const servo of servos) {
      const index = Number(servo.id) - 1;
      if (!this.arm.servoMaterials[index]) continue;
      const hot = servo.temperature >= 60 || Math.abs(servo.load ?? 0) >= 90;
      const warm = servo.temperature >= 50 || Math.abs(servo.load ?? 0) >= 60;
      this.arm.servoMaterials[index].color.setHex(hot ? HEALTH_COLOURS.hot : warm ? HEALTH_COLOURS.warm : HEALTH_COLOURS.ok);
    }
    this.requestDraw();
  }

  angles() {
    if (!this.kinematics || !this.dashboard) return null;
    return modelAngles(this.dashboard, this.kinematics);
  }

  refresh() {
    const angles = this.angles();
    if (!angles) return;
    this.arm.setAngles(angles);
    this.showLimits(angles);
    this.showGoal(angles);
    const tool = this.arm.toolPosition();
    this.toolPoint = [tool.x, tool.y, tool.z];
    this.pitch = -(angles[1] + angles[2] + angles[3]);
    this.container.dataset.angles = JSON.stringify(angles.map((a) => Math.round(a * 100) / 100));
    this.requestDraw();
  }

  showLimits(angles) {
    this.nearLimits = [];
    this.fans.forEach((fan, i) => {
      const range = this.limits && modelRange(this.limits[i], this.kinematics.zeros_deg[i], this.kinematics.signs[i]);
      if (range && marginToLimit(angles[i], range) < NEAR_LIMIT_DEG) {
        fan.show(range, angles[i]);
        this.nearLimits.push({ joint: i, margin: marginToLimit(angles[i], range) });
      } else {
        fan.hide();
      }
    });
  }

  showGoal(angles) {
    if (!Array.isArray(this.goals) || !this.kinematics) {
      this.ghost.root.visible = false;
      return;
    }
    const goalDashboard = this.goals.map((goal, i) => (typeof goal === 'number' ? goal : this.dashboard[i]));
    const goalAngles = modelAngles(goalDashboard, this.kinematics);
    const away = goalAngles.some((goal, i) => Math.abs(goal - angles[i]) > GOAL_SHOWN_DEG);
    this.ghost.root.visible = away;
    if (away) this.ghost.setAngles(goalAngles);
  }

  resize() {
    const width = this.container.clientWidth;
    const height = this.container.clientHeight;
    if (!width || !height) return;
    this.renderer.setSize(width, height, false);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.requestDraw();
  }

  requestDraw() {
    if (this.drawPending) return;
    this.drawPending = true;
    requestAnimationFrame(() => {
      this.drawPending = false;
      if (document.hidden || !this.container.clientWidth) return;
      this.renderer.render(this.scene, this.camera);
      this.frames += 1;
      this.container.dataset.frames = String(this.frames);
    });
  }
}

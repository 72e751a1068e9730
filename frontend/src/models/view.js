// The model picker in the header and the Model Manager panel. The picker's label and list follow
// the state's model and runtime picture; `bindModels` attaches the picker's handlers (a click
// anywhere outside the picker closes its menu) and has the Model Manager build its panel.
export function createModelsView(ctx) {
  ctx.state.subscribe(['activeModel', 'runtime'], () => {
    ctx.parts.renderModelLabel();
    ctx.parts.renderModelList();
  });
  return {};
}

export function bindModels(ctx, parts) {
  const { el } = ctx;
  el.modelTrigger.addEventListener('click', (event) => parts.toggleModelMenu(event));
  ctx.document.addEventListener('click', (event) => parts.closeModelMenuOutside(event));
  parts.setupModelManager({ activateManagedRuntime: parts.activateManagedRuntime, isRequestActive: parts.isRequestActive });
}
